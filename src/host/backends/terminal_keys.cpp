#include "backends/terminal_keys.h"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "backends/cp437.h"
#include "backends/terminal_curses.h"
#include "backends/terminal_size.h"
#include "virtual_pc/idle.h"

namespace platform {
namespace {

constexpr uint8_t ESCAPE = 0x1B;
constexpr int FUNCTION_KEYS = 10;

// Each run of ten function keys: the xterm modifier that sends it (none 1, Shift 2, Ctrl 5,
// Alt 3), the ncurses number of its F1 (xterm reports Shift as F13-F24, Ctrl as F25-F36 and
// Alt as F49-F60) and its first scan code.
struct FunctionRun {
    int modifier;
    int first_curses_key;
    uint8_t first_scan;
};
constexpr FunctionRun FUNCTION_RUNS[] = {{1, 1, 0x3B}, {2, 13, 0x54}, {5, 25, 0x5E}, {3, 49, 0x68}};
constexpr uint8_t ALT_F1_SCAN = FUNCTION_RUNS[3].first_scan;

// Keys that ncurses reports with codes this module gave them (see teach_terminal_keys).
std::vector<std::pair<uint32_t, Keystroke>> own_key_codes;

std::optional<Keystroke> function_key_stroke(uint32_t code) {
    for (const auto& [own, stroke] : own_key_codes)
        if (own == code) return stroke;
    for (const FunctionRun& run : FUNCTION_RUNS) {
        const uint32_t first = KEY_F(run.first_curses_key);
        if (code >= first && code < first + FUNCTION_KEYS)
            return Keystroke{0, static_cast<uint8_t>(run.first_scan + (code - first))};
    }
    switch (code) {
    case KEY_ENTER: return Keystroke{0x0D, 0};
    case KEY_BACKSPACE: return Keystroke{0x08, 0};
    case KEY_HOME:
    case KEY_A1: return Keystroke{0, 0x47};
    case KEY_UP: return Keystroke{0, 0x48};
    case KEY_PPAGE:
    case KEY_A3: return Keystroke{0, 0x49};
    case KEY_LEFT: return Keystroke{0, 0x4B};
    case KEY_B2: return Keystroke{0, 0x4C};
    case KEY_RIGHT: return Keystroke{0, 0x4D};
    case KEY_END:
    case KEY_C1: return Keystroke{0, 0x4F};
    case KEY_DOWN: return Keystroke{0, 0x50};
    case KEY_NPAGE:
    case KEY_C3: return Keystroke{0, 0x51};
    case KEY_IC: return Keystroke{0, 0x52};
    case KEY_DC: return Keystroke{0, 0x53};
    default: return std::nullopt;
    }
}

std::optional<Keystroke> character_stroke(uint32_t code) {
    if (code == '\r' || code == '\n') return Keystroke{0x0D, 0};
    if (code == 0x7F || code == 0x08) return Keystroke{0x08, 0};
    if (code == 0) return std::nullopt; // Ctrl+Space: an extended key the table lacks
    if (code < 0x80) return Keystroke{static_cast<uint8_t>(code), 0};
    if (const auto byte = cp437_from_unicode(code)) return Keystroke{*byte, 0};
    return std::nullopt;
}

// Skips the rest of an escape sequence that ncurses did not recognise, starting after "ESC [" or
// "ESC O"; returns the index of the key after it.
std::size_t skip_unknown_sequence(std::span<const TerminalKey> keys, std::size_t at, bool csi) {
    if (!csi) return std::min(at + 1, keys.size()); // ESC O and one final character
    // ESC [ parameters (30h-3Fh), intermediates (20h-2Fh), then one final byte (40h-7Eh).
    while (at < keys.size() && !keys[at].function_key && keys[at].code >= 0x20 && keys[at].code < 0x40) ++at;
    if (at < keys.size() && !keys[at].function_key && keys[at].code >= 0x40 && keys[at].code < 0x7F) ++at;
    return at;
}

// Sequences that xterm-like terminals send but a terminal description may lack; without them
// ncurses would hand the program the bytes of the sequence as typed characters.
struct SequenceKey {
    std::string sequence;
    uint32_t curses_key; // 0: a key of our own, `stroke`
    Keystroke stroke;
};

std::vector<SequenceKey> xterm_sequences() {
    std::vector<SequenceKey> list;
    constexpr const char* f1_to_f4 = "PQRS";
    constexpr int f5_to_f10[] = {15, 17, 18, 19, 20, 21};
    for (const FunctionRun& run : FUNCTION_RUNS) {
        const std::string with = run.modifier == 1 ? "" : ";" + std::to_string(run.modifier);
        for (int key = 0; key < FUNCTION_KEYS; ++key) {
            std::string text = key >= 4            ? "\033[" + std::to_string(f5_to_f10[key - 4]) + with + "~"
                               : run.modifier == 1 ? std::string("\033O") + f1_to_f4[key]
                                                   : "\033[1" + with + f1_to_f4[key];
            list.push_back({std::move(text), static_cast<uint32_t>(KEY_F(run.first_curses_key + key)), {}});
        }
    }
    const SequenceKey fixed[] = {
        {"\033[A", KEY_UP, {}},
        {"\033OA", KEY_UP, {}},
        {"\033[B", KEY_DOWN, {}},
        {"\033OB", KEY_DOWN, {}},
        {"\033[C", KEY_RIGHT, {}},
        {"\033OC", KEY_RIGHT, {}},
        {"\033[D", KEY_LEFT, {}},
        {"\033OD", KEY_LEFT, {}},
        {"\033[E", KEY_B2, {}},
        {"\033OE", KEY_B2, {}},
        {"\033[H", KEY_HOME, {}},
        {"\033OH", KEY_HOME, {}},
        {"\033[1~", KEY_HOME, {}},
        {"\033[7~", KEY_HOME, {}},
        {"\033[F", KEY_END, {}},
        {"\033OF", KEY_END, {}},
        {"\033[4~", KEY_END, {}},
        {"\033[8~", KEY_END, {}},
        {"\033[2~", KEY_IC, {}},
        {"\033[3~", KEY_DC, {}},
        {"\033[5~", KEY_PPAGE, {}},
        {"\033[6~", KEY_NPAGE, {}},
        {"\033OM", KEY_ENTER, {}},
        // The keypad in application mode: the PC delivers its character with the pad's scan code.
        {"\033Om", 0, {'-', 0x4A}},
        {"\033Ok", 0, {'+', 0x4E}},
        {"\033Oj", 0, {'*', 0x37}},
        {"\033Oo", 0, {'/', 0x35}},
        {"\033On", 0, {'.', 0x53}},
        {"\033Op", 0, {'0', 0x52}},
        {"\033Oq", 0, {'1', 0x4F}},
        {"\033Or", 0, {'2', 0x50}},
        {"\033Os", 0, {'3', 0x51}},
        {"\033Ot", 0, {'4', 0x4B}},
        {"\033Ou", 0, {'5', 0x4C}},
        {"\033Ov", 0, {'6', 0x4D}},
        {"\033Ow", 0, {'7', 0x47}},
        {"\033Ox", 0, {'8', 0x48}},
        {"\033Oy", 0, {'9', 0x49}},
    };
    list.insert(list.end(), std::begin(fixed), std::end(fixed));
    return list;
}

int unused_key_code(int from) {
    for (int code = from;; ++code) {
        char* bound = keybound(code, 0);
        if (bound == nullptr) return code;
        std::free(bound);
    }
}

bool keys_ended = false; // the key source is gone for good: it is never watched again

void pump_keys() {
    terminal_size_catch_up();
    if (terminal_too_small()) return; // called on a wake-up too; the keys wait
    std::vector<TerminalKey> keys;
    wint_t code = 0;
    for (int status; (status = wget_wch(stdscr, &code)) != ERR;) {
        if (status == KEY_CODE_YES && code == KEY_RESIZE) {
            terminal_redraw();
            continue;
        }
        keys.push_back(TerminalKey{status == KEY_CODE_YES, static_cast<uint32_t>(code)});
    }
    // Readable but nothing to read: the terminal is gone, so no key will ever come.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (keys.empty() && poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        keys_ended = true;
        keyboard_end_of_input();
    }
    for (const Keystroke& stroke : translate_terminal_keys(keys)) keyboard_push(stroke);
}

} // namespace

std::vector<Keystroke> translate_terminal_keys(std::span<const TerminalKey> keys) {
    std::vector<Keystroke> strokes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const TerminalKey& key = keys[i];
        if (!key.function_key && key.code == ESCAPE && i + 1 < keys.size()) {
            const TerminalKey& next = keys[i + 1];
            if (next.function_key) {
                // Terminals send Alt+key as ESC and the key: Alt+F1-F10 are PC keys, the rest not.
                const uint32_t f1 = KEY_F(1);
                if (next.code >= f1 && next.code < f1 + FUNCTION_KEYS)
                    strokes.push_back(Keystroke{0, static_cast<uint8_t>(ALT_F1_SCAN + (next.code - f1))});
                ++i;
                continue;
            }
            if (next.code == '[' || next.code == 'O') {
                i = skip_unknown_sequence(keys, i + 2, next.code == '[') - 1;
                continue;
            }
            if (next.code >= 0x20 && next.code != 0x7F) { // Alt with a character key
                ++i;
                continue;
            }
            // ESC before a control character (another ESC, Enter...) was Escape alone.
        }
        const auto stroke = key.function_key ? function_key_stroke(key.code) : character_stroke(key.code);
        if (stroke) strokes.push_back(*stroke);
    }
    return strokes;
}

void teach_terminal_keys() {
    own_key_codes.clear();
    int next_own = KEY_MAX + 1;
    for (const SequenceKey& key : xterm_sequences()) {
        if (key_defined(key.sequence.c_str()) != 0) continue; // known, or clashes with a known prefix
        int code = static_cast<int>(key.curses_key);
        if (code == 0) {
            code = unused_key_code(next_own);
            next_own = code + 1;
            own_key_codes.emplace_back(static_cast<uint32_t>(code), key.stroke);
        }
        define_key(key.sequence.c_str(), code); // ncurses keeps its own copy
    }
}

void read_terminal_keys() { idle_watch_input(STDIN_FILENO, pump_keys); }

void hold_terminal_keys(bool held) {
    if (!keys_ended) idle_watch_input(held ? -1 : STDIN_FILENO, pump_keys);
}

} // namespace platform
