#include "transfer/protocol.h"

#include "serial/serial_line.h"

namespace transfer {

void put_string(const char* text) {
    do {
        serial::serial_put(static_cast<uint8_t>(*text));
    } while (*text++ != '\0');
}

bool get_string(char* buffer, size_t size) {
    size_t stored = 0;
    bool fits = true;
    while (true) {
        const uint8_t byte = serial::serial_get();
        if (byte == 0) break;
        if (stored + 1 < size) {
            buffer[stored++] = static_cast<char>(byte);
        } else {
            fits = false;
        }
    }
    buffer[stored] = '\0';
    return fits;
}

void put_word16(uint16_t value) {
    serial::serial_put(static_cast<uint8_t>(value & 0xFF));
    serial::serial_put(static_cast<uint8_t>(value >> 8));
}

void put_word32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) serial::serial_put(static_cast<uint8_t>(value >> shift));
}

uint16_t get_word16() {
    const uint16_t low = serial::serial_get();
    return static_cast<uint16_t>(low | (serial::serial_get() << 8));
}

uint32_t get_word32() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(serial::serial_get()) << shift;
    return value;
}

} // namespace transfer
