// The C++ half of the start-up, entered from start.S with the segment registers, the stack and
// .bss ready: records the machine's state, takes over Ctrl-Break and critical errors, runs the
// static constructors, and hands the command tail to dos_main.
#include "dos/far_memory.h"
#include "dos/machine_state.h"
#include "dos/process.h"
#include "dos/registers.h"

extern "C" {
void dos_break_handler();
void dos_critical_error_handler();
void dos_division_fault_handler();
[[noreturn]] void dos_division_fault();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
[[noreturn]] void dos_run();
}

namespace {

// At most 127 bytes after the length byte at offset 80h of the program segment prefix, ended
// there by a carriage return; here ended by a NUL instead.
char command_tail[128];

void set_dos_vector(uint8_t number, void (*handler)()) {
    dos::Registers r;
    r.ax = static_cast<uint16_t>(0x2500 | number);
    r.dx = dos::offset_of(reinterpret_cast<const void*>(handler));
    dos::call_interrupt(0x21, r);
}

} // namespace

void dos_division_fault() {
    dos::print("twinline: a division fault stopped the program\r\n");
    dos::exit(255);
}

void dos_run() {
    dos::machine_state_record();
    // DOS puts these two back itself when the program ends, from the prefix.
    set_dos_vector(0x23, dos_break_handler);
    set_dos_vector(0x24, dos_critical_error_handler);
    dos::take_vector(0x00, dos_division_fault_handler);
    dos::take_vector(0x1B, dos_break_handler);

    // The prefix lies at offset 0 of the program's segment, where C++ sees only a null pointer.
    const uint16_t segment = dos::program_segment();
    const uint8_t length = dos::far_read8(segment, 0x80);
    uint8_t copied = 0;
    for (; copied < length && copied < sizeof command_tail - 1; ++copied) {
        const char c = static_cast<char>(dos::far_read8(segment, static_cast<uint16_t>(0x81 + copied)));
        if (c == '\r') break;
        command_tail[copied] = c;
    }
    command_tail[copied] = 0;

    for (void (**constructor)() = __init_array_start; constructor != __init_array_end; ++constructor)
        (*constructor)();
    dos::exit(static_cast<uint8_t>(dos_main(command_tail)));
}
