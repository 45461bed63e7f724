// UTF-8 as the host's terminals and file names use it: reading one character, and text made
// safe to show, whatever bytes a peer sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The character that starts `text` and how many bytes it takes; length 0 when those bytes are
// no well-formed UTF-8 (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF).
struct Utf8Character {
    char32_t code = 0;
    size_t length = 0;
};

constexpr Utf8Character utf8_first(std::string_view text) {
    if (text.empty()) return {};
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {lead, 1};
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length) return {};
    char32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return {};
        code = code << 6 | (next & 0x3F);
    }
    constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SHORTEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

constexpr bool is_valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const Utf8Character character = utf8_first(text.substr(at));
        if (character.length == 0) return false;
        at += character.length;
    }
    return true;
}

// A character that acts on a terminal instead of showing: C0 and C1 controls and DEL.
constexpr bool is_control_character(char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// `text` with every character that is not printable ASCII (or, with `keep_unicode`, that is a
// control or no well-formed UTF-8) as one '?' each, so a peer's bytes cannot act on a terminal.
inline std::string shown_safely(std::string_view text, bool keep_unicode) {
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        const Utf8Character character = utf8_first(text.substr(at));
        const size_t length = character.length == 0 ? 1 : character.length;
        const bool keep = character.length != 0 && !is_control_character(character.code) &&
                          (keep_unicode || character.code < 0x80);
        shown += keep ? std::string(text.substr(at, length)) : std::string("?");
        at += length;
    }
    return shown;
}

} // namespace platform
