#include "dos/process.h"

#include "dos/files.h"
#include "dos/machine_state.h"
#include "dos/registers.h"

extern "C" volatile uint8_t dos_break_flag; // set by the INT 23h handler of interrupts.S
volatile uint8_t dos_break_flag;

namespace dos {
namespace {

constexpr int RESTORES = 8;
void (*restores[RESTORES])();
int restore_count;
bool exiting;

} // namespace

void at_exit(void (*restore)()) {
    if (restore_count < RESTORES) restores[restore_count++] = restore;
}

void exit(uint8_t status) {
    // A restore function that itself exits (a failure on the way out) does not start it again.
    if (!exiting) {
        exiting = true;
        while (restore_count > 0) restores[--restore_count]();
        file_close_all();
    }
    machine_state_restore();
    Registers r;
    r.ax = static_cast<uint16_t>(0x4C00 | status);
    for (;;) call_interrupt(0x21, r);
}

bool break_requested() { return dos_break_flag != 0; }

void clear_break_request() { dos_break_flag = 0; }

void write_output(const char* text, uint16_t bytes) {
    Registers r;
    r.ax = 0x4000;
    r.bx = 1;
    r.cx = bytes;
    r.dx = offset_of(text);
    call_interrupt(0x21, r);
}

void print(const char* text) {
    uint16_t length = 0;
    while (text[length] != 0) ++length;
    write_output(text, length);
}

void print_number(int32_t value) {
    char digits[12];
    int at = sizeof digits;
    digits[--at] = 0;
    // In unsigned arithmetic, so the most negative value has its digits too.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    print(digits + at);
}

} // namespace dos
