// Every module of the virtual PC and the program back to its start values, as at power-on:
// UARTs (back ends detached), serial driver and the memory it had, CPU, interrupt controller,
// video, keyboard, the console's screen and key state, the command globals, the status line, and the transfer's buffers,
// names and time-out. Shared by the tests and the fuzz targets, so neither can forget a module.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "commands/commands.h"
#include "console/console.h"
#include "virtual_pc/cpu.h"
#include "virtual_pc/keyboard.h"
#include "virtual_pc/memory.h"
#include "virtual_pc/pic.h"
#include "backends/status_line.h"
#include "virtual_pc/uart.h"
#include "virtual_pc/video.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

inline void power_on_virtual_pc() {
    for (platform::Uart8250* uart : {&platform::uart_com1(), &platform::uart_com2()}) {
        uart->attach(nullptr);
        uart->reset();
    }
    serial::serial_reset();
    platform::memory_reset(); // nothing holds a block now: the receive buffer was the driver's
    platform::cpu_reset();
    platform::pic_reset();
    platform::video_reset();
    platform::keyboard_reset();
    console::screen_state_reset();
    console::key_state_reset();
    commands::commands_reset();
    platform::status_reset();
    // Zero-filled, as start-up allocates them.
    static std::vector<uint8_t> staging(transfer::STAGING_SIZE), packet(transfer::PACKET_SIZE);
    std::fill(staging.begin(), staging.end(), 0);
    transfer::staging_buffer = staging.data();
    transfer::packet_buffer = packet.data();
    transfer::staged_count = 0;
    std::fill(std::begin(transfer::local_name), std::end(transfer::local_name), '\0');
    std::fill(std::begin(transfer::remote_name), std::end(transfer::remote_name), '\0');
    transfer::set_timeout_ms(5000);
    transfer::forget_kept_announcement();
    transfer::keep_line_quiet_for(0);
}
