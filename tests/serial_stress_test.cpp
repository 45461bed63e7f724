// The receive path under load: a line thread raising one interrupt per byte while the main flow
// takes bytes with serial_get. The buffer is linear, so keeping fewer bytes unread than it holds
// is not enough: the line also never sends while write_position is at buffer_end, and then no
// byte may be dropped. A lost or reordered byte shows as a mismatch in the known sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/idle.h"
#include "platform/uart.h"
#include "serial/serial_line.h"
#include "test_support.h"

namespace {

uint8_t byte_at(uint32_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); }

TEST(SerialLineStress, millions_of_interrupt_bytes_arrive_complete_and_in_order) {
    constexpr uint32_t COUNT = 4'000'000;
    constexpr uint32_t MAX_UNREAD = 512; // half the buffer
    test_support::reset_virtual_pc();
    serial::serial_open(0, 9600, 8, 'N', 1, 1024);

    const serial::SerialLine& line = serial::serial_line();
    std::atomic<uint32_t> taken{0};
    std::atomic<bool> consumer_done{false};
    std::thread host([&] {
        // What a host line's thread does: one byte_arrived per received byte, then a wake-up
        // for the main flow's idle wait once the batch is handed over.
        uint32_t sent = 0;
        while (!consumer_done.load(std::memory_order_acquire)) {
            // Only the handler, run inside byte_arrived on this thread, advances write_position;
            // serial_get can only move it back. So this room is never more than there is.
            const auto unread_room = MAX_UNREAD - (sent - taken.load(std::memory_order_acquire));
            const auto buffer_room = static_cast<uint32_t>(
                line.buffer_end - line.write_position.load(std::memory_order_acquire));
            const uint32_t room = std::min(unread_room, buffer_room);
            if (room == 0) {
                std::this_thread::yield();
                continue;
            }
            // After the sequence, filler keeps a consumer short of a lost byte from waiting
            // for ever; it then sees a mismatch instead.
            for (uint32_t i = 0; i < room; ++i, ++sent)
                platform::uart_com1().byte_arrived(sent < COUNT ? byte_at(sent) : 0x00);
            platform::idle_wake();
        }
    });

    uint32_t mismatches = 0;
    uint32_t first_mismatch = 0;
    for (uint32_t i = 0; i < COUNT; ++i) {
        if (serial::serial_get() != byte_at(i) && mismatches++ == 0) first_mismatch = i;
        taken.store(i + 1, std::memory_order_release);
    }
    consumer_done.store(true, std::memory_order_release);
    host.join();

    EXPECT_EQ(mismatches, 0u) << "first at byte " << first_mismatch;
    test_support::reset_virtual_pc();
}

} // namespace
