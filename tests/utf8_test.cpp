// Text a peer chose, made safe to show: what is well-formed UTF-8, and what each character
// becomes where only printable ASCII, or printable Unicode, may reach a terminal.
#include <gtest/gtest.h>

#include <string>

#include "backends/utf8.h"

namespace {

TEST(Utf8, only_printable_characters_of_well_formed_utf8_reach_a_terminal) {
    const struct {
        std::string text;
        bool valid;
        std::string ascii;   // shown_safely(text, false)
        std::string unicode; // shown_safely(text, true)
    } cases[] = {
        {"plain.txt", true, "plain.txt", "plain.txt"},
        {"caf\xC3\xA9", true, "caf?", "caf\xC3\xA9"},                 // one '?' for one character
        {"\xE2\x82\xAC" "5", true, "?5", "\xE2\x82\xAC" "5"},          // a three-byte character
        {"x\xC2\x9B" "2J", true, "x?2J", "x?2J"},                     // C1: CSI acts on a terminal
        {"\x1B]2;t\x07", true, "?]2;t?", "?]2;t?"},                   // C0 controls
        {"del\x7F", true, "del?", "del?"},
        {"caf\x82", false, "caf?", "caf?"},                           // code page 437, no UTF-8
        {"\xC0\xAF", false, "??", "??"},                              // an overlong '/'
        {"\xED\xA0\x80", false, "???", "???"},                        // a surrogate
        {"\xF4\x90\x80\x80", false, "????", "????"},                  // past U+10FFFF
        {"\xE2\x82", false, "??", "??"},                              // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(platform::shown_safely(c.text, false), c.ascii);
        EXPECT_EQ(platform::shown_safely(c.text, true), c.unicode);
    }
}

} // namespace
