// The command line and its words. The input is keys: each byte is a key's character code,
// except that 00h and the byte after it are an extended key (00h, scan code), as the BIOS gives
// them. The keys are typed line by line: each line up to a key that ends editing (the last one
// is ended with Enter), read with read_command and then run, Depart excepted. A command waiting
// on the silent line (Talk, a Send of a file that exists) is left with Escape.
//
// Each line is checked against a plain model of the editor (overwrite mode, 78 columns,
// Backspace and Right only move, trailing blanks cut, a character typed into a full field
// ignored and the line then known to be cut) and of the splitting into words; each word against
// models of convert_argument and words_match; and a Send transmits the announcement exactly
// when its line was not cut and its four words have the right form and name a readable regular
// file, and then, left with Escape, the stop mark that withdraws it, and nothing else; and no
// file descriptor is left open.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands/commands.h"
#include "console/console.h"
#include "virtual_pc/keyboard.h"
#include "transfer/protocol.h"
#include "transfer/transfer.h"
#include "virtual_pc.h"

namespace {

using commands::COMMAND_LINE_WIDTH;
using commands::COMMAND_SLOTS;

// A file a Send can find in the working directory.
constexpr const char* SAMPLE_FILE = "note.txt";

void leave_with_escape() {
    if (!platform::bios_key_available()) platform::keyboard_push({console::KEY_ESC, 0x01});
}

console::KeyCode key_code(platform::Keystroke key) {
    if (key.character != 0) return key.character;
    for (size_t i = 0; console::scan_code_table[i] != 0xFF; i += 2)
        if (console::scan_code_table[i] == key.scan) return console::scan_code_table[i + 1];
    return console::KEY_NONE;
}

bool ends_line(console::KeyCode code) {
    using namespace console;
    return code == KEY_ENTER || code == KEY_LINEFEED || code == KEY_HOME || code == KEY_UP ||
           code == KEY_PGUP || code == KEY_END || code == KEY_PGDN;
}

// The line the editor leaves; `cut` when a character was typed into a full field.
std::string edited_line(const std::vector<platform::Keystroke>& keys, bool& cut) {
    std::string field(COMMAND_LINE_WIDTH, ' ');
    int pos = 0;
    cut = false;
    for (const platform::Keystroke key : keys) {
        const console::KeyCode code = key_code(key);
        if (code == console::KEY_BACKSPACE) {
            if (pos > 0) --pos;
        } else if (code == console::KEY_RIGHT) { // stops at the last column; past it (a full field) does nothing
            if (pos < COMMAND_LINE_WIDTH - 1) ++pos;
        } else if (code >= 0x20 && code <= 0x7E) {
            if (pos < COMMAND_LINE_WIDTH) field[pos++] = static_cast<char>(code);
            else cut = true;
        }
    }
    return field.substr(0, field.find_last_not_of(' ') + 1);
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string folded(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void check_argument(const std::string& word) {
    size_t at = word.find_first_not_of(" \t");
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
    int digits = 0;
    int64_t exact = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at, ++digits)
        exact = std::min<int64_t>(exact * 10 + (word[at] - '0'), 1'000'000'000'000);
    bool had_digits = false;
    const int64_t value = commands::convert_argument(word.c_str(), &had_digits);
    fuzz::check(had_digits == (digits > 0), "convert_argument saw digits wrongly in " + word);
    // Values up to nine digits are exact; larger ones need only stay out of every range.
    if (exact < 1'000'000'000)
        fuzz::check(value == (negative ? -exact : exact), "convert_argument(" + word + ") = " + std::to_string(value));
    else
        fuzz::check(negative ? value <= -1'000'000'000 : value >= 1'000'000'000,
                    "convert_argument(" + word + ") wrapped to " + std::to_string(value));
}

void check_match(const std::string& a, const std::string& b) {
    const bool expected = folded(a) == folded(b);
    fuzz::check(commands::words_match(a.c_str(), b.c_str()) == expected &&
                    commands::words_match(b.c_str(), a.c_str()) == expected,
                "words_match(" + a + ", " + b + ") wrong");
}

bool readable_regular_file(const std::string& name) {
    struct stat info {};
    return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(name.c_str(), R_OK) == 0;
}

void check_line(const std::vector<platform::Keystroke>& keys) {
    bool cut = false;
    const std::string line = edited_line(keys, cut);
    fuzz::check(commands::command_line == line,
                "command line \"" + std::string(commands::command_line) + "\", typed \"" + line + "\"");
    fuzz::check(commands::command_line_cut == cut, "cut " + std::to_string(commands::command_line_cut) + " for \"" + line + "\"");
    const std::vector<std::string> words = split_words(line);
    const int kept = std::min<int>(static_cast<int>(words.size()), COMMAND_SLOTS);
    fuzz::check(commands::command_word_count == kept,
                "word count " + std::to_string(commands::command_word_count) + " for \"" + line + "\"");
    for (int i = 0; i < kept; ++i) {
        fuzz::check(commands::command_words[i] == words[i], "word " + std::to_string(i) + " of \"" + line + "\"");
        check_argument(words[i]);
        for (const auto& name : commands::command_table.command_names)
            if (name[0] != '\0') check_match(words[i], name.data());
    }
    if (kept >= 2) check_match(words[0], words[1]);
}

void check_send(const std::vector<std::string>& words, const std::vector<uint8_t>& sent) {
    const bool runs = !commands::command_line_cut && words.size() == 4 && folded(words[2]) == "to" && words[1].size() < transfer::NAME_SIZE &&
                      words[3].size() < transfer::NAME_SIZE && readable_regular_file(words[1]);
    const std::vector<uint8_t> announcement{transfer::ANNOUNCE_BYTE, transfer::ANNOUNCE_TAIL, transfer::CAN_BYTE};
    fuzz::check(sent == (runs ? announcement : std::vector<uint8_t>{}),
                "Send " + words[1 % words.size()] + " put " + std::to_string(sent.size()) + " bytes on the line");
}

void run_line(const std::vector<platform::Keystroke>& keys) {
    for (const platform::Keystroke key : keys) platform::keyboard_push(key);
    commands::read_command();
    check_line(keys);
    if (commands::command_word_count == 0 || folded(commands::command_words[0]) == "depart") return;
    const std::vector<std::string> words = split_words(commands::command_line);
    const size_t sent_before = fuzz::transmitted().size();
    commands::dispatch_command();
    const auto& all = fuzz::transmitted();
    const std::vector<uint8_t> sent(all.begin() + static_cast<std::ptrdiff_t>(sent_before), all.end());
    if (folded(words[0]) == "send") check_send(words, sent);
    fuzz::check(commands::incoming_transfer == 0, "a transfer came in on a silent line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::power_on();
    {
        FILE* sample = std::fopen(SAMPLE_FILE, "wb");
        fuzz::check(sample != nullptr, "cannot write the sample file");
        std::fputs("a few bytes to send\n", sample);
        std::fclose(sample);
    }
    fuzz::set_idle_action(leave_with_escape);

    std::vector<platform::Keystroke> keys;
    for (size_t i = 0; i < size; ++i) {
        platform::Keystroke key{data[i], 0};
        if (data[i] == 0) key.scan = i + 1 < size ? data[++i] : 0;
        keys.push_back(key);
        if (ends_line(key_code(key))) {
            run_line(keys);
            keys.clear();
        }
    }
    if (!keys.empty()) {
        keys.push_back({console::KEY_ENTER, 0x1C});
        run_line(keys);
    }
    fuzz::power_off();
    return 0;
}
