#include <cstring>
#include <string>

#include "console/console.h"
#include "platform/files.h"
#include "platform/host_process.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"

namespace transfer {

uint8_t* staging_buffer = nullptr;
uint8_t* packet_buffer = nullptr;
int32_t staged_count = 0;

namespace {

platform::FileHandle out_file = nullptr;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The name comes from the peer, so it may not choose where the file goes: only the part after
// the last '/', '\' or ':' is kept, in place. Returns why the name is refused, or "".
std::string keep_base_name(char* name) {
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    std::memmove(name, base, std::strlen(base) + 1);
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return "the name gives no file name";
    for (const char* p = name; *p != '\0'; ++p)
        if (is_control(static_cast<unsigned char>(*p))) return "the name holds a control character";
    return "";
}

// The name as it may be shown: control codes (and FFh, which clears) would act on the screen.
std::string printable(const char* name) {
    std::string shown;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        shown += (is_control(c) || c == 0xFF) ? '?' : *p;
    }
    return shown;
}

} // namespace

void flush_staging() {
    if (out_file != nullptr) {
        for (int32_t i = 0; i < staged_count; ++i) platform::file_write_byte(out_file, staging_buffer[i]);
        platform::file_flush(out_file); // on disk now, before the verdict lets the next block come
    }
    staged_count = 0;
}

void receive_file() {
    staged_count = 0;
    serial::serial_put(GO_BYTE);
    const bool fits = get_string(local_name, NAME_SIZE);
    const std::string arrived = printable(local_name) + (fits ? "" : "...");
    std::string reason = fits ? keep_base_name(local_name) : "the name is longer than 79 characters";
    if (reason.empty()) {
        std::string error;
        out_file = platform::file_create_replacing(local_name, error);
        if (out_file == nullptr) reason = "cannot create it: " + error;
    }
    // A refused name still runs the transfer to its end, so the peer is not left hanging.
    while (true) {
        serial::serial_put(GO_BYTE);
        if (serial::serial_get() != GO_BYTE) break;
        const uint16_t count = get_word16();
        uint32_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t byte = serial::serial_get();
            sum += byte;
            if (i < BLOCK_SIZE) packet_buffer[i] = byte;
        }
        const uint32_t checksum = get_word32();
        // A count above BLOCK_SIZE can only be damage: such a block is refused like a bad sum.
        if (sum == checksum && count <= BLOCK_SIZE) {
            std::memcpy(staging_buffer + staged_count, packet_buffer, count);
            staged_count += count;
            if (staged_count > FLUSH_THRESHOLD) flush_staging();
            serial::serial_put(GO_BYTE);
        } else {
            serial::serial_put(RESEND_BYTE);
        }
    }
    flush_staging();
    if (out_file != nullptr) {
        std::string error;
        if (!platform::file_commit(out_file, error)) reason = "writing it failed: " + error;
        out_file = nullptr;
    }
    if (!reason.empty()) {
        const std::string message = "Not stored: " + arrived + ": " + reason;
        // The screen does not wrap: a longer line would pile its end into the last column.
        console::screen_print_line(message.substr(0, console::SCREEN_COLUMNS).c_str());
        platform::report_failure(message);
    }
}

} // namespace transfer
