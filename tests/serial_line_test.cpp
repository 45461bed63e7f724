// The serial line driver: the register accesses of open and shutdown, the port, divisor and
// line format arithmetic, the linear receive buffer, and the gates an interrupt has to pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "virtual_pc/clock.h"
#include "virtual_pc/cpu.h"
#include "virtual_pc/idle.h"
#include "virtual_pc/memory.h"
#include "virtual_pc/ports.h"
#include "virtual_pc/uart.h"
#include "serial/serial_line.h"
#include "test_support.h"

namespace {

using serial::serial_line;

// One port access, with the interrupt flag and the watched vector as they were at that moment.
struct Access {
    bool write;
    uint16_t port;
    uint8_t value; // 0 for reads
    bool interrupts_on;
    bool handler_in_vector; // the watched vector held serial_receive_interrupt
    // Compares the five fields together, so a step in a wrong place, with a wrong value, with the
    // wrong flag state or with the vector set too early fails the whole list. A read is stored
    // with value 0, so what it returned is not compared.
    bool operator==(const Access&) const = default;
};

// googletest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Access. The value is cast to int because a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& out, const Access& a) {
    return out << (a.write ? "out " : "in  ") << std::hex << std::uppercase << a.port << "h "
               << int(a.value) << "h " << (a.interrupts_on ? "IF=1" : "IF=0")
               << (a.handler_in_vector ? " handler" : " previous") << std::dec;
}

// Builders for the expected lists. The last two arguments are the interrupt flag and whether the
// handler is in the watched vector at that moment.
constexpr Access in(uint16_t port, bool on, bool handler) { return {false, port, 0, on, handler}; }
constexpr Access out(uint16_t port, uint8_t value, bool on, bool handler) {
    return {true, port, value, on, handler};
}

// Records every access and forwards it to the PC's bus; reads of a port can be scripted.
class RecordingBus final : public platform::PortBus {
public:
    // From here until the destructor puts the old bus back, port accesses come through this
    // object. Tests therefore create it after the set-up whose accesses should stay out of the
    // list.
    explicit RecordingBus(uint8_t watched_vector) : vector_(watched_vector) {
        replaced_ = platform::install_port_bus(this);
    }
    ~RecordingBus() override { platform::install_port_bus(replaced_); }

    uint8_t read(uint16_t port) override {
        // The access is noted before it is answered, so the flag and the vector are those the
        // access met.
        note(false, port, 0);
        auto script = scripted_reads.find(port);
        // A scripted value never reaches the PC's bus, so that read has no side effect on the
        // UART. Once the port's queue is empty, reads go to the real register again.
        if (script != scripted_reads.end() && !script->second.empty()) {
            const uint8_t value = script->second.front();
            script->second.pop_front();
            return value;
        }
        return platform::pc_bus().read(port);
    }
    void write(uint16_t port, uint8_t value) override {
        // Noted before it is forwarded, so accesses that this write sets off come after it in the
        // list.
        note(true, port, value);
        platform::pc_bus().write(port, value);
    }

    // Hands the list over and leaves an empty one, so the next call returns just the steps made
    // since this one.
    std::vector<Access> take() { return std::exchange(accesses_, {}); }
    std::map<uint16_t, std::deque<uint8_t>> scripted_reads;

private:
    void note(bool write, uint16_t port, uint8_t value) {
        accesses_.push_back({write, port, value, platform::interrupts_enabled(),
                             platform::get_vector(vector_) == &serial::serial_receive_interrupt});
    }

    uint8_t vector_;
    PortBus* replaced_ = nullptr;
    std::vector<Access> accesses_;
};

// Its body does not matter: its address is a value other than null by which a test can tell that
// shutdown restored the old entry.
void previous_handler() {}

void deliver(uint8_t byte) { platform::uart_com1().byte_arrived(byte); }

// A known sequence that also changes from one 256-byte block to the next.
uint8_t byte_at(int i) { return static_cast<uint8_t>(i * 7 + i / 256); }

TEST(SerialLineRegisters, open_and_shutdown_access_the_registers_in_order) {
    test_support::reset_virtual_pc();
    platform::set_vector(0x0C, previous_handler);
    platform::outb(0x21, 0xB9); // IRQ4 and IRQ3 masked among others
    RecordingBus bus(0x0C);

    // Expected: 115200 / 9600 = 12, so the divisor latch gets 0Ch and 00h. The 80h at 3FBh opens
    // the latch and the 03h (8N1) closes it, which has to come before 01h goes to 3F9h: with the
    // latch open that write would change the divisor's high byte instead of enabling the receive
    // interrupt. The mask goes from B9h to A9h: bit 4 (IRQ4) is cleared and IRQ3 stays masked.
    serial::serial_open(0, 9600, 8, 'N', 1, 1024);
    EXPECT_EQ(serial_line().base_port, 0x3F8);
    EXPECT_TRUE(platform::interrupts_enabled());
    EXPECT_EQ(platform::get_vector(0x0C), &serial::serial_receive_interrupt);
    const std::vector<Access> open_steps = {
        in(0x3F8, false, false),        out(0x3FB, 0x80, false, false),
        out(0x3F8, 0x0C, false, false), out(0x3F9, 0x00, false, false),
        out(0x3FB, 0x03, false, false), out(0x3FC, 0x0B, false, false),
        in(0x3FD, false, false),        out(0x3F9, 0x01, false, false),
        in(0x21, false, false),         out(0x21, 0xA9, false, false),
        // The vector is in place before the end of interrupt, all with the flag clear.
        out(0x20, 0x20, false, true),
    };
    EXPECT_EQ(bus.take(), open_steps);

    // Shutdown undoes this from the device outwards: receive interrupt off, OUT2 off (0Bh becomes
    // 03h, so DTR and RTS stay on), then IRQ4 masked again (A9h | 10h = B9h). The handler is still
    // in the vector at the last of these writes, so the old entry comes back after the sources are
    // shut.
    serial::serial_shutdown();
    EXPECT_TRUE(platform::interrupts_enabled());
    EXPECT_EQ(platform::get_vector(0x0C), &previous_handler);
    const std::vector<Access> shutdown_steps = {
        out(0x3F9, 0x00, false, true),
        out(0x3FC, 0x03, false, true),
        in(0x21, false, true),
        out(0x21, 0xB9, false, true),
    };
    EXPECT_EQ(bus.take(), shutdown_steps);
    test_support::reset_virtual_pc();
}

TEST(SerialLineRegisters, port_index_selects_address_interrupt_line_and_vector) {
    struct Case {
        int16_t port_index;
        uint16_t base;
        uint8_t mask_bit;
        uint8_t vector;
        uint8_t other_vector;
    };
    // The index is not compared with 0 as a whole: 256 (0100h) is not zero and still selects COM1,
    // while -1 selects COM2. The vector is 08h plus the interrupt line: IRQ4 gives 0Ch, IRQ3 gives
    // 0Bh.
    const Case cases[] = {
        {0, 0x3F8, 0x10, 0x0C, 0x0B},
        {1, 0x2F8, 0x08, 0x0B, 0x0C},
        {-1, 0x2F8, 0x08, 0x0B, 0x0C},
        {256, 0x3F8, 0x10, 0x0C, 0x0B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "port_index " << c.port_index);
        test_support::reset_virtual_pc(); // every 8259 line masked: FFh
        RecordingBus bus(c.vector);

        serial::serial_open(c.port_index, 9600, 8, 'N', 1, 64);
        const uint16_t b = c.base;
        // From FFh, opening COM1 leaves EFh and opening COM2 leaves F7h: one line is unmasked and
        // the others keep their state.
        const auto mask = static_cast<uint8_t>(0xFF & ~c.mask_bit);
        const std::vector<Access> open_steps = {
            in(b, false, false),     out(b + 3, 0x80, false, false), out(b, 0x0C, false, false),
            out(b + 1, 0, false, false), out(b + 3, 0x03, false, false),
            out(b + 4, 0x0B, false, false), in(b + 5, false, false),
            out(b + 1, 0x01, false, false), in(0x21, false, false),
            out(0x21, mask, false, false),  out(0x20, 0x20, false, true),
        };
        EXPECT_EQ(bus.take(), open_steps);
        EXPECT_EQ(serial_line().base_port, c.base);
        EXPECT_EQ(platform::uart_at(c.base)->divisor(), 12);
        // Empty since the reset, so a handler put into the other port's vector would show here.
        EXPECT_EQ(platform::get_vector(c.other_vector), nullptr);

        serial::serial_shutdown();
        const std::vector<Access> shutdown_steps = {
            out(b + 1, 0x00, false, true), out(b + 4, 0x03, false, true),
            in(0x21, false, true),         out(0x21, 0xFF, false, true),
        };
        EXPECT_EQ(bus.take(), shutdown_steps);
        EXPECT_EQ(platform::get_vector(c.vector), nullptr); // the previous, empty entry
    }
    test_support::reset_virtual_pc();
}

// Opens COM1 with the given settings and returns the register accesses it made.
std::vector<Access> open_com1(uint32_t baud, int data_bits, char parity, int stop_bits) {
    test_support::reset_virtual_pc();
    // The bus goes away on return but the line stays open, so callers can still look at the UART's
    // registers.
    RecordingBus bus(0x0C);
    serial::serial_open(0, baud, data_bits, parity, stop_bits, 64);
    return bus.take();
}

TEST(SerialLineRegisters, baud_gives_the_divisor_latch_bytes) {
    struct Case {
        uint32_t baud;
        uint8_t low;
        uint8_t high;
    };
    // The divisor is 115200 / baud cut to 16 bits. 2400 gives 48 (30h); 3 gives 38400 (9600h),
    // which needs the high byte; 1 gives 115200 (1C200h), of which C200h is left.
    const Case cases[] = {
        {9600, 0x0C, 0x00}, {2400, 0x30, 0x00}, {38400, 0x03, 0x00},
        {3, 0x00, 0x96},    {1, 0x00, 0xC2},    {115200, 0x01, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "baud " << c.baud);
        const std::vector<Access> steps = open_com1(c.baud, 8, 'N', 1);
        // Stops the test before the indexing below could run past a short list. Steps 0 and 1 are
        // the data read and the opening of the latch, so the divisor bytes are steps 2 and 3.
        ASSERT_GE(steps.size(), 4u);
        EXPECT_EQ(steps[2], out(0x3F8, c.low, false, false));
        EXPECT_EQ(steps[3], out(0x3F9, c.high, false, false));
        EXPECT_EQ(platform::uart_com1().divisor(), c.high << 8 | c.low);
    }
    test_support::reset_virtual_pc();
}

TEST(SerialLineRegisters, line_format_gives_the_line_control_value) {
    struct Case {
        int data_bits;
        char parity;
        int stop_bits;
        uint8_t value;
    };
    // Bits 0-1 hold data bits - 5, 04h the second stop bit, 08h parity on, 10h even. So 7E1 is 02h
    // + 08h + 10h = 1Ah. 'N' and 'O' are matched exactly: 'n' and 'x' come out as even parity, and
    // 0 stop bits sets 04h just as 2 does. 6x0 is 01h + 04h + 18h = 1Dh.
    const Case cases[] = {
        {8, 'N', 1, 0x03}, {8, 'N', 2, 0x07}, {7, 'E', 1, 0x1A}, {7, 'O', 1, 0x0A},
        {7, 'O', 2, 0x0E}, {8, 'n', 1, 0x1B}, {5, 'N', 2, 0x04}, {6, 'x', 0, 0x1D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_bits << c.parity << c.stop_bits);
        const std::vector<Access> steps = open_com1(9600, c.data_bits, c.parity, c.stop_bits);
        ASSERT_GE(steps.size(), 5u);
        // Step 4 is the write that also closes the divisor latch, so 80h must not be in the value.
        EXPECT_EQ(steps[4], out(0x3FB, c.value, false, false));
        EXPECT_EQ(platform::uart_com1().line_control(), c.value);
    }
    test_support::reset_virtual_pc();
}

TEST(SerialLineRegisters, put_polls_only_the_transmitter_empty_bit_with_interrupts_on) {
    test_support::reset_virtual_pc();
    // Nothing would end a real wait for this transmitter: in virtual time the waits do not sleep.
    platform::clock_use_virtual(true);
    serial::serial_open(0, 9600, 8, 'N', 1, 64);
    RecordingBus bus(0x0C);
    // DFh is FFh without 20h, so a driver that tested for a non-zero status or another bit would
    // send after the second read. The third read ends the wait.
    bus.scripted_reads[0x3FD] = {0x00, 0xDF, 0x20}; // every bit but 20h does not count

    serial::serial_put('A');
    const std::vector<Access> steps = {
        in(0x3FD, true, true), in(0x3FD, true, true), in(0x3FD, true, true),
        out(0x3F8, 'A', true, true),
    };
    // The clock setting is global, so it is put back before the checks and does not leak into
    // later tests.
    platform::clock_use_virtual(false);
    EXPECT_EQ(bus.take(), steps);
    test_support::reset_virtual_pc();
}

// COM1 open at 9600 8N1 with the program's 1024-byte buffer; bytes arrive through the UART's
// interrupt, whose handler runs inside byte_arrived.
class SerialLineBuffer : public ::testing::Test {
protected:
    static constexpr int SIZE = 1024;
    void SetUp() override {
        test_support::reset_virtual_pc();
        serial::serial_open(0, 9600, 8, 'N', 1, SIZE);
    }
    void TearDown() override { test_support::reset_virtual_pc(); }

    static uint8_t* start() { return serial_line().buffer_start; }
    static uint8_t* write_position() { return serial_line().write_position; }
};

TEST_F(SerialLineBuffer, full_buffer_drops_the_next_byte_and_keeps_the_stored_ones) {
    for (int i = 0; i < SIZE; ++i) deliver(byte_at(i));
    // The end pointer is one past the last byte: all 1024 places are used, with none kept free to
    // tell full from empty.
    ASSERT_EQ(write_position(), serial_line().buffer_end);
    deliver(0xEE);
    EXPECT_EQ(write_position(), serial_line().buffer_end);

    for (int i = 0; i < SIZE; ++i) {
        const uint8_t got = serial::serial_get();
        // Stops at the first wrong byte, since one lost byte would shift the rest and report each
        // of them.
        if (got != byte_at(i)) {
            ADD_FAILURE() << "byte " << i << " is " << int(got) << ", wanted " << int(byte_at(i));
            break;
        }
    }
    EXPECT_FALSE(serial::serial_pending());
    deliver(0x42); // the dropped byte does not come back
    EXPECT_EQ(serial::serial_get(), 0x42);
}

TEST_F(SerialLineBuffer, taking_the_last_byte_frees_the_whole_buffer) {
    for (uint8_t b : {1, 2, 3}) deliver(b);
    EXPECT_EQ(serial::serial_get(), 1);
    EXPECT_EQ(serial::serial_get(), 2);
    // Two of three bytes are taken and the read position has simply moved on. The third get makes
    // it meet the write position, and both go back to the start.
    EXPECT_EQ(serial_line().read_position, start() + 2);
    EXPECT_EQ(serial::serial_get(), 3);
    EXPECT_EQ(serial_line().read_position, start());
    EXPECT_EQ(write_position(), start());

    // A full 1024 bytes fit again. Without the return to the start there would be room for 1021.
    for (int i = 0; i < SIZE; ++i) deliver(byte_at(i));
    EXPECT_EQ(write_position(), serial_line().buffer_end);
    EXPECT_EQ(serial::serial_get(), byte_at(0));
}

TEST_F(SerialLineBuffer, space_in_front_of_the_read_position_is_not_reused) {
    for (int i = 0; i < SIZE; ++i) deliver(byte_at(i));
    for (int i = 0; i < SIZE / 2; ++i) serial::serial_get();
    ASSERT_EQ(serial_line().read_position, start() + SIZE / 2);

    // 512 places are free at the front, yet the byte is dropped: the buffer is linear, not a ring,
    // and is reused only once it has been emptied.
    deliver(0xEE);
    EXPECT_EQ(write_position(), serial_line().buffer_end);
    for (int i = SIZE / 2; i < SIZE; ++i) ASSERT_EQ(serial::serial_get(), byte_at(i)) << i;
    EXPECT_FALSE(serial::serial_pending());
}

TEST_F(SerialLineBuffer, pending_follows_arrival_and_taking) {
    EXPECT_FALSE(serial::serial_pending());
    deliver('x');
    EXPECT_TRUE(serial::serial_pending());
    EXPECT_EQ(serial::serial_get(), 'x');
    EXPECT_FALSE(serial::serial_pending());
}

TEST_F(SerialLineBuffer, closed_gate_keeps_the_byte_from_the_handler) {
    struct Gate {
        const char* name;
        uint16_t port;
        uint8_t closed;
        uint8_t open;
    };
    // Each closed value differs from its open one in a single bit: 01h at 3F9h, 08h at 3FCh, and
    // 10h at 21h, where a set bit means masked.
    const Gate gates[] = {
        {"receive interrupt disabled", 0x3F9, 0x00, 0x01},
        {"OUT2 off", 0x3FC, 0x03, 0x0B},
        {"IRQ4 masked at the 8259", 0x21, 0xFF, 0xEF},
    };
    for (const Gate& gate : gates) {
        SCOPED_TRACE(gate.name);
        // Reopens the line for each gate, so a byte or a register value left by the previous round
        // cannot affect this one.
        SetUp();
        platform::outb(gate.port, gate.closed);
        deliver(0x31);
        EXPECT_FALSE(serial::serial_pending());
        EXPECT_EQ(write_position(), start());

        platform::outb(gate.port, gate.open);
        deliver(0x32);
        ASSERT_TRUE(serial::serial_pending());
        // The first byte taken is 32h: the 31h that met the closed gate is not handed over when
        // the gate opens.
        EXPECT_EQ(serial::serial_get(), 0x32);
    }
}

// A byte that arrives with the flag clear is taken at STI, never inside the pair.
TEST_F(SerialLineBuffer, interrupt_waits_while_the_main_flow_has_interrupts_disabled) {
    platform::disable_interrupts();
    deliver(0x77);
    // Kept in a variable and checked later, so interrupts are on again before anything is
    // reported.
    const bool ran_early = write_position() != start();
    platform::enable_interrupts();

    EXPECT_FALSE(ran_early);
    ASSERT_TRUE(serial::serial_pending());
    EXPECT_EQ(serial::serial_get(), 0x77);
}

// With the receive interrupt off nothing takes the latch, so a second byte overruns the first.
TEST(Uart, an_unread_byte_is_overrun_and_the_status_read_clears_the_overrun) {
    test_support::reset_virtual_pc();
    platform::Uart8250& uart = platform::uart_com1();
    EXPECT_EQ(uart.read(platform::UART_LINE_STATUS) & platform::LSR_DATA_READY, 0);
    deliver(0x41);
    // The mask 03h keeps data ready and overrun and leaves out the transmitter bits, which are not
    // the subject here.
    EXPECT_EQ(uart.read(platform::UART_LINE_STATUS) & 0x03, platform::LSR_DATA_READY);
    deliver(0x42);
    EXPECT_EQ(uart.read(platform::UART_LINE_STATUS) & 0x03, platform::LSR_DATA_READY | platform::LSR_OVERRUN);
    // The status read before this one cleared the overrun but not data ready; reading the data
    // register is what clears that. The byte found there is the second, 42h.
    EXPECT_EQ(uart.read(platform::UART_LINE_STATUS) & 0x03, platform::LSR_DATA_READY);
    EXPECT_EQ(uart.read(platform::UART_DATA), 0x42);
    EXPECT_EQ(uart.read(platform::UART_LINE_STATUS) & 0x03, 0);
    test_support::reset_virtual_pc();
}

TEST(SerialLineOpen, without_a_buffer_the_handler_stores_nothing) {
    test_support::reset_virtual_pc();
    // Has to come after the reset and directly before the open, because it refuses the next
    // request, whoever makes it.
    platform::memory_fail_next();
    serial::serial_open(0, 9600, 8, 'N', 1, 1024);
    EXPECT_NE(platform::memory_block(1, false), nullptr); // the driver's request was the one refused
    EXPECT_EQ(serial_line().buffer_start, nullptr);

    for (int i = 0; i < 3; ++i) deliver(0x41);
    EXPECT_FALSE(serial::serial_pending());
    test_support::reset_virtual_pc();
}

// Writes every port write to stderr, where the parent of a death test can read it.
class PrintingBus final : public platform::PortBus {
public:
    // Shutdown reads the interrupt mask before setting its bit, so this 00h is why the death test
    // expects 10h at port 21h.
    uint8_t read(uint16_t) override { return 0x00; }
    void write(uint16_t port, uint8_t value) override {
        std::fprintf(stderr, "out %Xh %02Xh\n", port, value);
    }
};

TEST(SerialLineOpenDeathTest, leaving_without_shutdown_still_shuts_the_line_down) {
    // This style runs the test binary anew for the child instead of continuing in a fork, which
    // matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The bus is swapped after the open, so the open's writes are not printed. "exiting" comes
    // before the three writes, which shows that they are made during std::exit.
    EXPECT_EXIT(
        {
            test_support::reset_virtual_pc();
            serial::serial_open(0, 9600, 8, 'N', 1, 64);
            // Never freed: it has to outlive the exit handlers.
            platform::install_port_bus(new PrintingBus);
            std::fprintf(stderr, "exiting\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "exiting\nout 3F9h 00h\nout 3FCh 03h\nout 21h 10h\n");
}

// serial_get on an empty buffer waits in the idle wait, which takes the byte from the host
// when it comes.
TEST(SerialLinePeer, get_on_an_empty_buffer_waits_for_the_byte) {
    test_support::Peer peer;
    std::thread far_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.send("Z");
    });
    EXPECT_EQ(serial::serial_get(), 'Z');
    // The thread uses peer by reference, so it must end before peer is destroyed.
    far_end.join();
}

TEST(SerialLinePeer, bytes_cross_the_host_line_both_ways) {
    test_support::Peer peer;
    peer.send("hello");
    std::string got;
    // Takes exactly the five bytes sent: a sixth get would wait for a byte that never comes.
    for (int i = 0; i < 5; ++i) got += static_cast<char>(serial::serial_get());
    EXPECT_EQ(got, "hello");

    for (char c : std::string("world")) serial::serial_put(static_cast<uint8_t>(c));
    EXPECT_EQ(peer.receive(5), std::vector<uint8_t>({'w', 'o', 'r', 'l', 'd'}));
}

} // namespace
