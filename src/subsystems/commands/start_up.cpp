// Start-up: everything the program keeps to the end is acquired here, once, in this order, and
// then the command loop runs for good.
#include "commands/commands.h"

#include "console/console.h"
#include "platform/memory.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace commands {

const char* program_main(int16_t port_index, uint32_t baud, TakeScreen take_screen) {
    serial::serial_open(port_index, baud, LINE_DATA_BITS, LINE_PARITY, LINE_STOP_BITS, RECEIVE_BUFFER_SIZE);
    if (serial::serial_line().buffer_start == nullptr) return "out of memory for the receive buffer";
    transfer::staging_buffer = platform::memory_block(transfer::STAGING_SIZE, true);
    if (transfer::staging_buffer == nullptr) return "out of memory for the staging buffer";
    const char* reason = "";
    if (!take_screen(reason)) return reason;
    console::screen_init();
    transfer::packet_buffer = platform::memory_block(transfer::PACKET_SIZE, false);
    if (transfer::packet_buffer == nullptr) return "out of memory for the packet buffer";
    // What a far end sent before this end was there (the rest of a transfer that a restart cut
    // short) is no chat; a peer's Send that waits is kept for the first Talk.
    transfer::clear_line();
    command_loop();
}

} // namespace commands
