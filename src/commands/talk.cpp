#include "commands/commands.h"

#include "console/console.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"

namespace commands {

void cmd_talk() {
    // A peer's Send that waited while this end did something else (its announcement kept
    // when the line was cleared) is received now, as if its first byte had just come.
    if (transfer::announcement_kept()) {
        incoming_transfer = 1;
        return;
    }
    int64_t sent = 0;
    int64_t received_count = 0;
    show_talk_status(sent, received_count);
    while (true) {
        const console::KeyCode key = console::key_poll();
        if (key == console::KEY_ESC) {
            incoming_transfer = 0;
            return;
        }
        if (key != console::KEY_NONE) {
            serial::serial_put(key);
            show_talk_status(++sent, received_count);
            console::screen_put_char(key);
            if (key == console::KEY_ENTER) console::screen_put_char(0x0A);
        }
        const bool received = serial::serial_pending();
        if (received) {
            const uint8_t byte = serial::serial_get();
            if (byte == transfer::ANNOUNCE_BYTE) {
                incoming_transfer = 1;
                return;
            }
            show_talk_status(sent, ++received_count);
            console::screen_put_char(byte);
            if (byte == 0x0D) console::screen_put_char(0x0A);
        }
        // Nothing came this pass and nothing waits: sleep until a key or a byte may have.
        if (key == console::KEY_NONE && !received && !platform::bios_key_available()) platform::idle_wait();
    }
}

} // namespace commands
