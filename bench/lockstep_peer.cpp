// Both ends of twinline's lock-step transfer format with nothing else in them: blocking reads
// of whatever has come (one system call per message when it arrives whole), each block in one
// write, the verdict and the grant in one write, the file in memory or written through stdio. bench/compare runs it over the unthrottled cable as the floor of what
// the format itself costs there: its processor time is the price of one round trip per block.
//   bench_lockstep_peer send LINK FILE
//   bench_lockstep_peer recv LINK FILE   (stores into FILE whatever name the sender gives)
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr uint8_t GO = '!';
constexpr uint8_t RESEND = 'N';
constexpr uint8_t END = '\r';
constexpr size_t BLOCK = 1000;

int line = -1;
// What the line has given and this peer has not used yet.
uint8_t arrived[8192];
size_t arrived_next = 0;
size_t arrived_end = 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_lockstep_peer: %s: %s\n", what, errno ? std::strerror(errno) : "line ended");
    std::_Exit(1);
}

void read_exactly(uint8_t* into, size_t count) {
    while (count > 0) {
        if (arrived_next == arrived_end) {
            const ssize_t got = read(line, arrived, sizeof arrived);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail("read");
            arrived_next = 0;
            arrived_end = static_cast<size_t>(got);
        }
        const size_t taken = std::min(count, arrived_end - arrived_next);
        std::memcpy(into, arrived + arrived_next, taken);
        arrived_next += taken;
        into += taken;
        count -= taken;
    }
}

uint8_t read_byte() {
    uint8_t byte = 0;
    read_exactly(&byte, 1);
    return byte;
}

void write_all(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = write(line, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("write");
        bytes += put;
        count -= static_cast<size_t>(put);
    }
}

void wait_grant() {
    while (read_byte() != GO) {
    }
}

uint32_t sum_of(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

void send(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) fail(path);
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) data.insert(data.end(), chunk, chunk + got);
    std::fclose(file);

    const uint8_t announce[2] = {0x00, 0x01};
    write_all(announce, sizeof announce);
    wait_grant();
    write_all(reinterpret_cast<const uint8_t*>(path), std::strlen(path) + 1);
    uint8_t block[3 + BLOCK + 4];
    for (size_t position = 0; position < data.size();) {
        wait_grant();
        const size_t count = std::min(BLOCK, data.size() - position);
        const uint32_t sum = sum_of(&data[position], count);
        block[0] = GO;
        block[1] = static_cast<uint8_t>(count);
        block[2] = static_cast<uint8_t>(count >> 8);
        std::memcpy(block + 3, &data[position], count);
        for (int i = 0; i < 4; ++i) block[3 + count + i] = static_cast<uint8_t>(sum >> (8 * i));
        write_all(block, 3 + count + 4);
        if (read_byte() != RESEND) position += count;
    }
    wait_grant();
    write_all(&END, 1);
}

void receive(const char* path) {
    while (read_byte() != 0x00) {
    }
    read_byte();
    write_all(&GO, 1);
    while (read_byte() != 0) {
    } // the name: this peer stores where it was told to, never where the line says
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) fail(path);
    write_all(&GO, 1);
    uint8_t block[BLOCK + 4];
    while (read_byte() == GO) {
        uint8_t count_bytes[2];
        read_exactly(count_bytes, 2);
        const size_t count = count_bytes[0] | static_cast<size_t>(count_bytes[1]) << 8;
        if (count > BLOCK) fail("block longer than the format allows");
        read_exactly(block, count + 4);
        uint32_t sent_sum = 0;
        for (int i = 0; i < 4; ++i) sent_sum |= static_cast<uint32_t>(block[count + i]) << (8 * i);
        const bool good = sum_of(block, count) == sent_sum;
        if (good && std::fwrite(block, 1, count, file) != count) fail(path);
        const uint8_t answer[2] = {good ? GO : RESEND, GO};
        write_all(answer, sizeof answer);
    }
    if (std::fclose(file) != 0) fail(path);
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view role = argc == 4 ? argv[1] : "";
    if (role != "send" && role != "recv") {
        std::fprintf(stderr, "usage: bench_lockstep_peer send|recv LINK FILE\n");
        return 2;
    }
    line = open(argv[2], O_RDWR | O_NOCTTY);
    if (line < 0) fail(argv[2]);
    termios settings{};
    if (tcgetattr(line, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(line, TCSANOW, &settings);
    }
    if (role == "send")
        send(argv[3]);
    else
        receive(argv[3]);
    close(line);
    return 0;
}
