// POLLPEER.COM: the far end of a file transfer in the plainest form the format allows, for
// comparing the DOS build of twinline with on the same rig. It polls the 8250 (no interrupt,
// no receive buffer but the UART's own), takes no keys, shows nothing, and keeps to the bytes
// of the format exactly: lock-step, paced by the receiver, blocks of up to 1000 bytes with a
// 16-bit count and a 32-bit sum, numbers little-endian, names ended by a NUL.
//   POLLPEER PORT BAUD ACTION...
//     R                   receive one file: wait for an announcement, store under its name
//     S LOCAL REMOTE      send LOCAL under the name REMOTE
// READY.TXT is written once the UART is programmed, for a peer that must not send before.
// After the last action it stays on the line until the line has been quiet for a second, as a
// program back at its prompt would, so that the far end finishes before the line goes away.
// Each transfer is one line on standard output. Exit status: 0 done, 2 bad arguments, 3 the
// line fell silent for a minute, 4 a file could not be read or written.
#include "dos/arena.h"
#include "dos/files.h"
#include "dos/process.h"
#include "platform/clock.h"
#include "platform/ports.h"

namespace {

constexpr uint8_t ANNOUNCE_BYTE = 0x00, ANNOUNCE_TAIL = 0x01;
constexpr uint8_t GO_BYTE = 0x21, RESEND_BYTE = 0x4E, END_BYTE = 0x0D;
constexpr uint16_t BLOCK_SIZE = 1000;
constexpr uint16_t NAME_SIZE = 80;
constexpr uint16_t PACKET_SIZE = 2000;
// Accepted bytes are kept until more than STAGING_SIZE - BLOCK_SIZE wait, then written before
// the verdict, while the sender waits for it, so no byte comes during a disk write.
constexpr uint16_t STAGING_SIZE = 24576;
constexpr int64_t SILENCE_LIMIT_MS = 60000;

constexpr int EXIT_USAGE = 2, EXIT_SILENT = 3, EXIT_FILE = 4;

uint16_t base;
uint8_t* packet;
uint8_t* staging;

[[noreturn]] void fail(const char* what, const char* detail, int status) {
    dos::print(what);
    if (detail != nullptr) {
        dos::print(": ");
        dos::print(detail);
    }
    dos::print("\r\n");
    dos::exit(static_cast<uint8_t>(status));
}

// ---- The line, polled ----

void put(uint8_t byte) {
    while ((platform::inb(base + 5) & 0x20) == 0) {
    }
    platform::outb(base, byte);
}

uint8_t get() {
    // The clock is looked at now and then only: a poll has to come round within a byte time.
    for (int64_t since = platform::clock_ms();;) {
        for (int polls = 0; polls < 1024; ++polls) {
            if ((platform::inb(base + 5) & 0x01) != 0) return platform::inb(base);
        }
        if (platform::clock_ms() - since > SILENCE_LIMIT_MS) fail("the line fell silent", nullptr, EXIT_SILENT);
    }
}

void put_word16(uint16_t value) {
    put(static_cast<uint8_t>(value));
    put(static_cast<uint8_t>(value >> 8));
}

void put_word32(uint32_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8) put(static_cast<uint8_t>(value));
}

uint16_t get_word16() {
    const uint16_t low = get();
    return static_cast<uint16_t>(low | get() << 8);
}

uint32_t get_word32() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(get()) << shift;
    return value;
}

// Reads and drops what comes until nothing has come for `quiet_ms`.
void wait_for_quiet(int64_t quiet_ms) {
    for (int64_t since = platform::clock_ms(); platform::clock_ms() - since < quiet_ms;) {
        if ((platform::inb(base + 5) & 0x01) != 0) {
            platform::inb(base);
            since = platform::clock_ms();
        }
    }
}

void wait_for_go() {
    while (get() != GO_BYTE) {
    }
}

void open_line(int port, uint32_t baud) {
    base = port == 1 ? 0x3F8 : 0x2F8;
    const uint32_t divisor = 115200 / baud;
    platform::inb(base);
    platform::outb(base + 3, 0x80);
    platform::outb(base + 0, static_cast<uint8_t>(divisor));
    platform::outb(base + 1, static_cast<uint8_t>(divisor >> 8));
    platform::outb(base + 3, 0x03); // 8 data bits, no parity, 1 stop bit
    platform::outb(base + 1, 0x00); // no interrupts: everything is polled
    platform::outb(base + 4, 0x03); // DTR, RTS
    platform::inb(base + 5);
    while ((platform::inb(base + 5) & 0x01) != 0) platform::inb(base); // what the UART held before
}

// ---- The two sides ----

void report(const char* what, const char* name, int32_t bytes, int32_t refused, int64_t elapsed_ms) {
    dos::print(what);
    dos::print(" ");
    dos::print(name);
    dos::print(", ");
    dos::print_number(bytes);
    dos::print(" bytes, ");
    dos::print_number(refused);
    dos::print(" refused, ");
    dos::print_number(static_cast<int32_t>(elapsed_ms));
    dos::print(" ms\r\n");
}

void write_staged(dos::File* file, const char* name, uint16_t& staged) {
    dos::file_write(file, staging, staged);
    staged = 0;
    const char* reason;
    if (!dos::file_flush(file, reason)) fail(name, reason, EXIT_FILE);
}

void receive_file() {
    // Bytes before the announcement are what a peer may have typed: not the transfer's.
    while (get() != ANNOUNCE_BYTE) {
    }
    get(); // its tail, taken without looking at it
    put(GO_BYTE);
    char name[NAME_SIZE];
    uint16_t length = 0;
    for (uint8_t byte; (byte = get()) != 0;) {
        if (length < NAME_SIZE - 1) name[length++] = static_cast<char>(byte);
    }
    name[length] = 0;
    const char* reason;
    dos::File* file = dos::file_create(name, reason);
    if (file == nullptr) fail(name, reason, EXIT_FILE);

    const int64_t start = platform::clock_ms();
    int32_t total = 0, refused = 0;
    uint16_t staged = 0;
    while (true) {
        put(GO_BYTE);
        if (get() != GO_BYTE) break;
        const uint16_t count = get_word16();
        uint32_t sum = 0;
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t byte = get();
            sum += byte;
            if (i < PACKET_SIZE) packet[i] = byte;
        }
        const uint32_t checksum = get_word32();
        // A count no sender of the format sends cannot be kept whole: it is refused.
        if (sum != checksum || count > BLOCK_SIZE) {
            ++refused;
            put(RESEND_BYTE);
            continue;
        }
        __builtin_memcpy(staging + staged, packet, count);
        staged = static_cast<uint16_t>(staged + count);
        total += count;
        if (staged > STAGING_SIZE - BLOCK_SIZE) write_staged(file, name, staged);
        put(GO_BYTE);
    }
    write_staged(file, name, staged);
    if (!dos::file_close(file, reason)) fail(name, reason, EXIT_FILE);
    report("received", name, total, refused, platform::clock_ms() - start);
}

void send_file(const char* local, const char* remote) {
    const char* reason;
    dos::File* file = dos::file_open_read(local, reason);
    if (file == nullptr) fail(local, reason, EXIT_FILE);
    put(ANNOUNCE_BYTE);
    put(ANNOUNCE_TAIL);
    wait_for_go();
    for (const char* c = remote; *c != 0; ++c) put(static_cast<uint8_t>(*c));
    put(0);
    const int32_t length = dos::file_length(file);
    const int64_t start = platform::clock_ms();
    int32_t position = 0, refused = 0;
    while (position < length) {
        wait_for_go();
        const uint16_t count = static_cast<uint16_t>(length - position < BLOCK_SIZE ? length - position : BLOCK_SIZE);
        const int32_t block_start = dos::file_position(file);
        if (dos::file_read(file, packet, count) != count) fail(local, "the file ended early", EXIT_FILE);
        put(GO_BYTE);
        put_word16(count);
        uint32_t sum = 0;
        for (uint16_t i = 0; i < count; ++i) {
            sum += packet[i];
            put(packet[i]);
        }
        put_word32(sum);
        if (get() == RESEND_BYTE) {
            ++refused;
            if (!dos::file_set_position(file, block_start, reason)) fail(local, reason, EXIT_FILE);
        } else {
            position += count;
        }
    }
    wait_for_go();
    put(END_BYTE);
    dos::file_close(file, reason);
    report("sent", remote, position, refused, platform::clock_ms() - start);
}

// ---- The command tail ----

const char* next_word(const char*& tail, char* word, uint16_t size) {
    while (*tail == ' ' || *tail == '\t') ++tail;
    uint16_t length = 0;
    for (; *tail != 0 && *tail != ' ' && *tail != '\t'; ++tail) {
        if (length < size - 1) word[length++] = *tail;
    }
    word[length] = 0;
    return length == 0 ? nullptr : word;
}

uint32_t decimal(const char* word) {
    uint32_t value = 0;
    for (; *word >= '0' && *word <= '9'; ++word) value = value * 10 + static_cast<uint32_t>(*word - '0');
    return *word == 0 ? value : 0;
}

} // namespace

int dos_main(const char* tail) {
    char port[8], baud[8];
    const char* rest = tail;
    if (next_word(rest, port, sizeof port) == nullptr || next_word(rest, baud, sizeof baud) == nullptr ||
        (decimal(port) != 1 && decimal(port) != 2) || decimal(baud) == 0 || decimal(baud) > 115200) {
        dos::print("usage: POLLPEER PORT BAUD [R | S LOCAL REMOTE]...\r\n");
        return EXIT_USAGE;
    }
    const char* reason = nullptr;
    packet = static_cast<uint8_t*>(dos::arena_take(PACKET_SIZE, reason));
    staging = static_cast<uint8_t*>(dos::arena_take(STAGING_SIZE, reason));
    if (packet == nullptr || staging == nullptr) fail("buffers", reason, EXIT_FILE);

    open_line(static_cast<int>(decimal(port)), decimal(baud));
    dos::File* ready = dos::file_create("READY.TXT", reason);
    if (ready == nullptr || !dos::file_close(ready, reason)) fail("READY.TXT", reason, EXIT_FILE);

    char action[4], local[NAME_SIZE], remote[NAME_SIZE];
    while (next_word(rest, action, sizeof action) != nullptr) {
        if ((action[0] == 'R' || action[0] == 'r') && action[1] == 0) {
            receive_file();
        } else if ((action[0] == 'S' || action[0] == 's') && action[1] == 0 &&
                   next_word(rest, local, sizeof local) != nullptr && next_word(rest, remote, sizeof remote) != nullptr) {
            send_file(local, remote);
        } else {
            dos::print("usage: POLLPEER PORT BAUD [R | S LOCAL REMOTE]...\r\n");
            return EXIT_USAGE;
        }
    }
    wait_for_quiet(1000);
    return 0;
}
