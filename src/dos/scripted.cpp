#include "dos/scripted.h"

#include "dos/process.h"
#include "dos/registers.h"
#include "dos/text_memory.h"
#include "platform/ports.h"
#include "platform/uart_8250.h"
#include "platform/video.h"

namespace dos {
namespace {

bool from_script;
bool ended;
bool after_cr;
bool holding_ctrl_z; // a ^Z is given out only once something follows it
uint8_t keys[256];
uint16_t first, last;

constexpr uint8_t CTRL_Z = 0x1A;

void keep(uint8_t byte) {
    if (last == sizeof keys) {
        __builtin_memmove(keys, keys + first, last - first);
        last = static_cast<uint16_t>(last - first);
        first = 0;
    }
    keys[last++] = byte;
}

void read_more() {
    uint8_t raw[128];
    Registers r;
    r.ax = 0x3F00;
    r.bx = 0;
    r.cx = sizeof raw;
    r.dx = offset_of(raw);
    call_interrupt(0x21, r);
    if (r.carry() || r.ax == 0) {
        ended = true;
        return;
    }
    for (uint16_t i = 0; i < r.ax; ++i) {
        const uint8_t byte = raw[i];
        if (holding_ctrl_z) {
            holding_ctrl_z = false;
            keep(CTRL_Z);
        }
        const bool dropped_lf = byte == 0x0A && after_cr;
        after_cr = byte == 0x0D;
        if (dropped_lf) continue;
        if (byte == CTRL_Z) {
            holding_ctrl_z = true;
            continue;
        }
        keep(byte);
    }
}

void write_row(uint16_t segment, int row) {
    platform::Cell cells[platform::TEXT_COLUMNS];
    text_copy_out(cells, segment, static_cast<uint16_t>(row * platform::TEXT_COLUMNS),
                  platform::TEXT_COLUMNS);
    char line[platform::TEXT_COLUMNS + 2];
    int length = 0;
    for (int i = 0; i < platform::TEXT_COLUMNS; ++i) {
        line[i] = static_cast<char>(cells[i].character);
        if (cells[i].character != ' ') length = i + 1;
    }
    line[length++] = '\r';
    line[length++] = '\n';
    write_output(line, static_cast<uint16_t>(length));
    // Committed (INT 21h 68h), so a reader of the file sees the row at once, as it scrolls.
    Registers r;
    r.ax = 0x6800;
    r.bx = 1;
    call_interrupt(0x21, r);
}

void write_bottom_row() {
    const uint16_t segment = platform::bios_get_video_mode().mode == 7 ? platform::MONOCHROME_TEXT_SEGMENT
                                                                       : platform::COLOUR_TEXT_SEGMENT;
    const int bottom = platform::TEXT_ROWS - 1;
    for (int i = 0; i < platform::TEXT_COLUMNS; ++i) {
        if (text_cell(segment, static_cast<uint16_t>(bottom * platform::TEXT_COLUMNS + i)).character != ' ') {
            write_row(segment, bottom);
            return;
        }
    }
}

} // namespace

void scripted_start() {
    Registers r;
    r.ax = 0x4400;
    r.bx = 0;
    call_interrupt(0x21, r);
    // A device whose "standard input" bit is set is the console; anything else is a script.
    from_script = r.carry() || (r.dx & 0x0081) != 0x0081;
    if (from_script) at_exit(write_bottom_row);
}

bool scripted() { return from_script; }

bool script_peek(uint8_t& character) {
    if (first == last && !ended) read_more();
    if (first == last) return false;
    character = keys[first];
    return true;
}

void script_take() {
    if (first != last) ++first;
}

bool script_at_end() {
    uint8_t ignored;
    return !script_peek(ignored) && ended;
}

void script_write_rows(uint16_t segment, int from) {
    for (int row = from; row < platform::TEXT_ROWS; ++row) write_row(segment, row);
}

bool transmitter_busy() {
    constexpr uint16_t BASES[] = {platform::COM1.base, platform::COM2.base};
    for (const uint16_t base : BASES) {
        const uint8_t status = platform::inb(static_cast<uint16_t>(base + platform::UART_LINE_STATUS));
        // FFh: no UART there. The shift register, not the holding register: a byte the sender
        // waits to put in the holding register leaves the shift register busy for a whole byte
        // time more, so the holding register emptying between the sender's look and this one
        // cannot send the wait into a halt that lasts until the next timer tick.
        if (status != 0xFF && (status & platform::LSR_TRANSMITTER_IDLE) == 0) return true;
    }
    return false;
}

} // namespace dos
