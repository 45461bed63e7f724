#include "commands/commands.h"

#include "console/console.h"
#include "platform/idle.h"
#include "serial/serial_line.h"
#include "transfer/protocol.h"

namespace commands {
namespace {

// Whether a key would reach anyone, as the modem status lines tell: without the carrier, a line
// that is ready but has nobody on it (CTS alone: a TCP line without its peer) or is itself gone
// (DSR alone: a device whose far end stays). Anything else is a line that works: the carrier,
// a cable that wires the handshake but not the carrier (CTS and DSR), or one that wires none of
// these lines and tells nothing.
TalkLine talk_line() {
    const uint8_t status = serial::serial_modem_status();
    const uint8_t handshake = status & (serial::MODEM_CTS | serial::MODEM_DSR);
    if ((status & serial::MODEM_DCD) != 0) return TalkLine::up;
    if (handshake == serial::MODEM_DSR) return TalkLine::gone;
    return handshake == serial::MODEM_CTS ? TalkLine::no_peer : TalkLine::up;
}

} // namespace

void cmd_talk() {
    // A peer's Send that waited while this end did something else (its announcement kept
    // when the line was cleared) is received now, as if its first byte had just come.
    if (transfer::announcement_kept()) {
        incoming_transfer = 1;
        return;
    }
    int64_t sent = 0;
    int64_t received_count = 0;
    TalkLine line = talk_line();
    show_talk_status(sent, received_count, line);
    while (true) {
        const console::KeyCode key = console::key_poll();
        if (key == console::KEY_ESC) {
            incoming_transfer = 0;
            return;
        }
        // Looked at every pass, so a key is judged by the line as it is when it is typed; a
        // peer that comes or goes wakes the idle wait.
        if (const TalkLine now = talk_line(); now != line) show_talk_status(sent, received_count, line = now);
        // Without a carrier a byte goes nowhere, so a key is not sent, counted or echoed: the
        // screen shows only what the peer can have got, and the status line says why.
        if (key != console::KEY_NONE && line == TalkLine::up) {
            transfer::wait_until_line_may_speak();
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
            show_talk_status(sent, ++received_count, line);
            console::screen_put_char(byte);
            if (byte == 0x0D) console::screen_put_char(0x0A);
        }
        // Nothing came this pass and nothing waits: sleep until a key or a byte may have.
        if (key == console::KEY_NONE && !received && !console::key_pending()) platform::idle_wait();
    }
}

} // namespace commands
