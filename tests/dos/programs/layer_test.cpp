// LAYERTST.COM: the DOS layer on a PC (DOSBox), each check a line on standard output.
//   LAYERTST STATUS   runs the checks and ends with STATUS when all pass, 1 otherwise. On the
//                     way it takes COM1's receive interrupt (IRQ 4, vector 0Ch), writes
//                     READY.TXT once the UART is programmed, and echoes the 256 bytes that
//                     come; it leaves the vector and the 8259 mask as they are for the exit to
//                     put back, having written what they were in VECTORS.TXT.
//   LAYERTST CHECK    ends with 0 when vectors 0Ch, 00h and 1Bh and the mask are as VECTORS.TXT says.
//   LAYERTST DIVIDE   divides by zero: the program ends through its exit, with status 255.
// DOSFILE.BIN is left with 3000 bytes of file_pattern for the host to compare; the files the
// name checks make are removed again.
#include "dos/arena.h"
#include "dos/far_memory.h"
#include "dos/files.h"
#include "dos/machine_state.h"
#include "dos/process.h"
#include "dos/registers.h"
#include "dos/text_memory.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/ports.h"
#include "platform/video.h"

namespace {

bool all_passed = true;

void check(const char* name, bool passed) {
    dos::print(passed ? "ok " : "FAIL ");
    dos::print(name);
    dos::print("\r\n");
    all_passed = all_passed && passed;
}

void print_hex(uint16_t value, int digits) {
    char text[5] = {};
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[i] = "0123456789ABCDEF"[value & 0xF];
    dos::print(text);
}

bool same_text(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// ---- Video ----

// The character and attribute at a cell, as the BIOS reads them back (INT 10h function 08h).
platform::Cell bios_read_cell(uint8_t row, uint8_t column) {
    platform::bios_set_cursor(0, row, column);
    dos::Registers r;
    r.ax = 0x0800;
    dos::call_interrupt(0x10, r);
    return {r.al(), r.ah()};
}

uint16_t at(int row, int column) { return static_cast<uint16_t>(row * platform::TEXT_COLUMNS + column); }

void video_checks() {
    const platform::VideoMode mode = platform::bios_get_video_mode();
    check("video mode 3 on page 0", (mode.mode & 0x7F) == 3 && mode.active_page == 0);
    const uint16_t text = platform::COLOUR_TEXT_SEGMENT;

    // The BIOS writes a run of cells at the cursor; the text memory shows them.
    platform::bios_set_cursor(0, 5, 10);
    platform::bios_write_char_attr(0, 'B', 0x1E, 3);
    check("INT 10h 09h writes count cells at the cursor, seen in the text memory",
          dos::text_cell(text, at(5, 10)) == platform::Cell{'B', 0x1E} &&
              dos::text_cell(text, at(5, 12)) == platform::Cell{'B', 0x1E} &&
              dos::text_cell(text, at(5, 13)) != platform::Cell{'B', 0x1E});

    // The text memory written, the BIOS reads it back.
    dos::text_set_cell(text, at(6, 79), {'m', 0x2F});
    dos::text_fill(text, at(7, 0), 80, {'#', 0x4F});
    check("text memory cells written are what the BIOS reads",
          bios_read_cell(6, 79) == platform::Cell{'m', 0x2F} && bios_read_cell(7, 0) == platform::Cell{'#', 0x4F} &&
              bios_read_cell(7, 79) == platform::Cell{'#', 0x4F} && bios_read_cell(8, 0) != platform::Cell{'#', 0x4F});

    platform::Cell row[platform::TEXT_COLUMNS];
    for (int i = 0; i < platform::TEXT_COLUMNS; ++i) row[i] = {static_cast<uint8_t>('A' + i % 26), static_cast<uint8_t>(i)};
    dos::text_copy_in(text, at(9, 0), row, platform::TEXT_COLUMNS);
    platform::Cell back[platform::TEXT_COLUMNS];
    dos::text_copy_out(back, text, at(9, 0), platform::TEXT_COLUMNS);
    bool same = true;
    for (int i = 0; i < platform::TEXT_COLUMNS; ++i) same = same && back[i] == row[i] && dos::text_cell(text, at(9, i)) == row[i];
    check("a row copied into the text memory and out again", same);

    // Scrolling the whole screen up by one: row 1 moves to row 0, row 24 is blank.
    dos::text_set_cell(text, at(1, 0), {'s', 0x07});
    dos::text_set_cell(text, at(24, 0), {'z', 0x07});
    platform::bios_scroll_up(1, 0x17, 0, 0, 24, 79);
    check("INT 10h 06h scrolls rows up and blanks the bottom row with the attribute",
          dos::text_cell(text, at(0, 0)) == platform::Cell{'s', 0x07} &&
              dos::text_cell(text, at(23, 0)) == platform::Cell{'z', 0x07} &&
              dos::text_cell(text, at(24, 0)) == platform::Cell{' ', 0x17});
    platform::bios_set_cursor(0, 24, 0);
}

// ---- Keyboard, with keys put into the BIOS's queue as if typed (INT 16h function 05h) ----

void type_key(uint8_t character, uint8_t scan) {
    dos::Registers r;
    r.ax = 0x0500;
    r.cx = static_cast<uint16_t>(scan << 8 | character);
    dos::call_interrupt(0x16, r);
}

int dropped_calls;

void keyboard_checks() {
    while (platform::bios_key_available()) platform::bios_read_key();
    type_key('a', 0x1E);
    type_key(0, 0x3B); // F1
    check("INT 16h: keys come in order with their scan codes", [] {
        if (!platform::bios_key_available()) return false;
        const platform::Keystroke a = platform::bios_read_key();
        const platform::Keystroke f1 = platform::bios_read_key();
        return a.character == 'a' && a.scan == 0x1E && f1.character == 0 && f1.scan == 0x3B &&
               !platform::bios_key_available();
    }());

    for (const char* key = "xyz"; *key != 0; ++key) type_key(static_cast<uint8_t>(*key), 0);
    const bool not_there = !platform::keyboard_take_through('q');
    const bool through_y = platform::keyboard_take_through('y');
    const bool next_z = platform::keyboard_take_next('z');
    check("take_through leaves the queue alone without a match and takes up to a match",
          not_there && through_y && next_z && !platform::bios_key_available());

    type_key('1', 0); // queued before the filter: kept
    platform::keyboard_admit_only(0x1B, [] { ++dropped_calls; });
    type_key('2', 0);
    type_key('3', 0);
    type_key(0x1B, 0x01);
    const platform::Keystroke kept = platform::bios_read_key();
    const bool escape_next = platform::bios_key_available() && platform::bios_read_key().character == 0x1B;
    platform::keyboard_admit_all();
    check("admit_only keeps what was queued, drops other keys, calls `dropped` once",
          kept.character == '1' && escape_next && dropped_calls == 1);
}

// ---- Clock and idle wait ----

void set_ticks(uint32_t ticks) {
    dos::Registers r;
    r.ax = 0x0100; // INT 1Ah function 01h: set the tick count
    r.cx = static_cast<uint16_t>(ticks >> 16);
    r.dx = static_cast<uint16_t>(ticks);
    dos::call_interrupt(0x1A, r);
}

void clock_checks() {
    const int64_t start = platform::clock_ms();
    int64_t now = start;
    for (int waits = 0; waits < 1000 && now - start < 110; ++waits) {
        platform::idle_wait(55);
        now = platform::clock_ms();
    }
    check("the clock moves on in 55 ms steps while idle_wait waits", now - start >= 110 && static_cast<int32_t>(now - start) % 55 == 0);

    // Midnight as the BIOS makes it: the count just before 1800B0h, then back at the start
    // (set through INT 1Ah, since an emulator's timer need not wrap by itself).
    set_ticks(0x1800B0 - 1);
    const int64_t before = platform::clock_ms();
    set_ticks(1);
    const int64_t after = platform::clock_ms();
    check("the clock goes on forward over midnight", after > before && after - before < 20 * 55);

    platform::disable_interrupts();
    const bool off = !platform::interrupts_enabled();
    platform::enable_interrupts();
    check("the interrupt flag follows cli and sti", off && platform::interrupts_enabled());
}

// ---- Files ----

uint8_t file_pattern(int32_t i) { return static_cast<uint8_t>(i * 7 + 3 + (i >> 8)); }
constexpr int32_t FILE_LENGTH = 3000;

void file_checks() {
    const char* reason = nullptr;
    dos::file_delete("DOSFILE.BIN", reason);
    dos::File* out = dos::file_create("DOSTEMP.BIN", reason);
    check("a file is created", out != nullptr);
    if (out == nullptr) return;
    for (int32_t i = 0; i < 1500; ++i) dos::file_write_byte(out, file_pattern(i));
    uint8_t piece[500];
    for (int32_t from = 1500; from < FILE_LENGTH; from += 500) {
        for (int i = 0; i < 500; ++i) piece[i] = file_pattern(from + i);
        dos::file_write(out, piece, 500);
    }
    check("a writer's position and length count what it buffers",
          dos::file_position(out) == FILE_LENGTH && dos::file_length(out) == FILE_LENGTH);
    check("the file is written out and closed", dos::file_close(out, reason));
    check("and renamed", dos::file_rename("DOSTEMP.BIN", "DOSFILE.BIN", reason));

    dos::File* in = dos::file_open_read("DOSFILE.BIN", reason);
    check("the file opens for reading", in != nullptr);
    if (in == nullptr) return;
    check("its length is what was written", dos::file_length(in) == FILE_LENGTH);
    bool same = true;
    for (int32_t i = 0; i < 1200; ++i) same = same && dos::file_read_byte(in) == file_pattern(i);
    for (int32_t from = 1200; from < FILE_LENGTH; from += 450) {
        const uint16_t got = dos::file_read(in, piece, 450);
        for (int i = 0; i < got; ++i) same = same && piece[i] == file_pattern(from + i);
        same = same && got == (FILE_LENGTH - from < 450 ? FILE_LENGTH - from : 450);
    }
    check("the bytes read back are the bytes written, then the end", same && dos::file_read_byte(in) == -1);
    // Back into the buffer, then before it, then far ahead: each read is the byte there.
    const int32_t offsets[] = {2990, 1234, 10, 2048, 0};
    bool seeks = true;
    for (const int32_t offset : offsets) {
        seeks = seeks && dos::file_set_position(in, offset, reason) && dos::file_position(in) == offset &&
                dos::file_read_byte(in) == file_pattern(offset) && dos::file_position(in) == offset + 1;
    }
    check("set_position then read gives the byte at each offset", seeks);
    dos::file_close(in, reason);

    const char* missing = nullptr;
    check("opening a missing file says why",
          dos::file_open_read("NOSUCH.BIN", missing) == nullptr && missing != nullptr && same_text(missing, "file not found"));
    const char* exists = nullptr;
    check("create_new refuses a name that is taken",
          dos::file_create_new("DOSFILE.BIN", exists) == nullptr && exists != nullptr);
    uint8_t attributes = 0xFF;
    dos::File* doomed = dos::file_create("DELME.BIN", reason);
    const bool made = doomed != nullptr && dos::file_close(doomed, reason) && dos::file_attributes("DELME.BIN", attributes, reason);
    const char* gone = nullptr;
    check("a file deleted is no longer there", made && (attributes & dos::ATTRIBUTE_DIRECTORY) == 0 &&
                                                   dos::file_delete("DELME.BIN", reason) &&
                                                   !dos::file_attributes("DELME.BIN", attributes, gone) &&
                                                   same_text(gone, "file not found"));
}

// ---- Received names as DOS stores them ----

void make_file(const char* name) {
    const char* reason;
    dos::File* file = dos::file_create(name, reason);
    if (file != nullptr) dos::file_close(file, reason);
}

void remove_file(const char* name) {
    const char* reason;
    dos::file_delete(name, reason);
}

struct NameCase {
    const char* sent;
    const char* stored;
    bool renamed; // the receiver is told the stored name
    bool taken;   // a file is made under it, for the rows after
};

// In order: REPORT.TXT exists before the first row.
constexpr NameCase NAME_CASES[] = {
    {"REPORT.TXT", "REPORT.TXT", false, false}, // already 8.3: the file it replaces
    {"report.txt", "REPORT.TXT", false, false}, // DOS ignores the case
    {"notes", "NOTES", false, false},
    {"README.", "README", false, false},
    {"caf\x82.txt", "CAF\x82.TXT", false, false}, // code page 437's letters are DOS's own
    {"longfilename.txt", "LONGFILE.TXT", true, true},
    {"longfilename.txt", "LONGFI~1.TXT", true, true}, // LONGFILE.TXT is another file now
    {"longfilename.txt", "LONGFI~2.TXT", true, false},
    {"a b", "A_B", true, true},
    {"a b", "A_B~1", true, false},
    {"page.html", "PAGE.HTM", true, false},
    {"archive.tar.gz", "ARCHIVE_.GZ", true, false},
    {"v1.2.3", "V1_2.3", true, false},
    {"my file+1.c", "MY_FILE_.C", true, false},
    {"a,b;c=d.t[]", "A_B_C_D.T__", true, false},
    {"q<>|*?\".\"/\\", "Q______.___", true, false},
    {"tab\there", "TAB_HERE", true, false},
    {".profile", "_.PRO", true, false},
};

void name_checks() {
    make_file("REPORT.TXT");
    for (const NameCase& c : NAME_CASES) {
        char stored[platform::HOST_NAME_SIZE] = {};
        char stored_as[platform::STORED_AS_SIZE] = {'?', 0};
        const char* reason = nullptr;
        const bool usable = platform::file_name_on_host(c.sent, stored, stored_as, reason);
        const bool passed = usable && same_text(stored, c.stored) &&
                            same_text(stored_as, c.renamed ? c.stored : "");
        dos::print(passed ? "ok " : "FAIL ");
        dos::print("name ");
        dos::print(c.sent);
        dos::print(" stored as ");
        dos::print(stored);
        dos::print(stored_as[0] != 0 ? ", said\r\n" : "\r\n");
        all_passed = all_passed && passed;
        if (c.taken) make_file(stored);
    }

    char numbered[dos::SHORT_NAME_SIZE];
    for (int number = 2; number <= 9; ++number) {
        dos::file_numbered_name("LONGFILE.TXT", number, numbered);
        make_file(numbered);
    }
    char stored[platform::HOST_NAME_SIZE];
    char stored_as[platform::STORED_AS_SIZE];
    const char* reason = nullptr;
    check("a changed name whose ~1 to ~9 are all taken is refused",
          !platform::file_name_on_host("longfilename.txt", stored, stored_as, reason) && reason != nullptr);

    const char* const devices[] = {"CON", "NUL.TXT", "com1", "aux.c", "lpt1", "PRN", "CLOCK$"};
    bool refused = true;
    for (const char* device : devices) {
        reason = nullptr;
        const char* target_reason = nullptr;
        const bool is_refused = !platform::file_name_on_host(device, stored, stored_as, reason) &&
                                reason != nullptr && same_text(reason, "the name is a device") &&
                                platform::file_target(device, target_reason) == platform::Target::kept;
        // DOSBox has no clock device: there CLOCK$ is a name like any other, and is kept as one.
        const char* opened;
        dos::File* clock = same_text(device, "CLOCK$") ? dos::file_open_read(device, opened) : nullptr;
        if (clock != nullptr) dos::file_close(clock, opened);
        const bool plain_clock = same_text(device, "CLOCK$") && clock == nullptr && !is_refused &&
                                 same_text(stored, "CLOCK$") && stored_as[0] == 0;
        if (plain_clock) dos::print("  CLOCK$ is no device in this DOS: a plain name\r\n");
        if (!is_refused && !plain_clock) {
            dos::print("  not refused: ");
            dos::print(device);
            dos::print("\r\n");
        }
        refused = refused && (is_refused || plain_clock);
    }
    check("device names are refused, with an extension too, and their targets kept", refused);

    remove_file("REPORT.TXT");
    remove_file("LONGFILE.TXT");
    remove_file("A_B");
    for (int number = 1; number <= 9; ++number) {
        dos::file_numbered_name("LONGFILE.TXT", number, numbered);
        remove_file(numbered);
    }
}

// A critical error (a write-protected disk, a drive not ready) fails the DOS call that met it.
void critical_error_checks() {
    dos::Registers vector;
    vector.ax = 0x3524;
    dos::call_interrupt(0x21, vector);
    dos::Registers r;
    r.ax = 0x3F00; // a write to drive A:'s data area; Fail, Retry and Ignore allowed
    r.di = 0x0000; // the disk is write-protected
    dos::call_interrupt(0x24, r);
    check("INT 24h is the program's, and answers Fail", vector.es == dos::program_segment() && r.al() == 3);
}

// ---- Arena ----

void arena_checks() {
    const char* reason = nullptr;
    const uint16_t left = dos::arena_left();
    auto* block = static_cast<uint8_t*>(dos::arena_take(1000, reason));
    bool zero = block != nullptr;
    for (int i = 0; zero && i < 1000; ++i) zero = block[i] == 0;
    check("an arena block is zero-filled and taken from what is left", zero && dos::arena_left() <= left - 1000);
    check("a block larger than what is left is refused with a reason",
          dos::arena_take(static_cast<uint16_t>(dos::arena_left() + 1), reason) == nullptr && reason != nullptr);
}

// ---- The receive interrupt on COM1 ----

constexpr uint16_t COM1 = 0x3F8;
constexpr int ECHO_BYTES = 256;
volatile uint8_t received[ECHO_BYTES];
volatile int received_count;
volatile int interrupts_taken;

void receive_interrupt() {
    interrupts_taken = interrupts_taken + 1;
    while ((platform::inb(COM1 + 5) & 0x01) != 0) {
        const uint8_t byte = platform::inb(COM1);
        if (received_count < ECHO_BYTES) {
            received[received_count] = byte;
            received_count = received_count + 1;
        }
    }
    platform::outb(0x20, 0x20);
}

struct RawVector {
    uint16_t segment, offset;
};

RawVector raw_vector(uint8_t number) {
    dos::Registers r;
    r.ax = static_cast<uint16_t>(0x3500 | number);
    dos::call_interrupt(0x21, r);
    return {r.es, r.bx};
}

// Ctrl-Break through the BIOS (INT 1Bh) is noted at once, as through DOS (INT 23h).
void break_checks() {
    const RawVector vector = raw_vector(0x1B);
    asm volatile("int $0x1b" ::: "memory");
    const bool noted = dos::break_requested();
    dos::clear_break_request();
    check("INT 1Bh is the program's, and notes Ctrl-Break", vector.segment == dos::program_segment() && noted);
    check("INT 0 is the program's", raw_vector(0x00).segment == dos::program_segment());
}

// A division fault: the program leaves through its exit, with status 255.
[[gnu::noinline]] uint16_t divide(uint16_t a, uint16_t b) {
    uint16_t q;
    asm volatile("xor %%dx, %%dx\n\tdivw %2" : "=a"(q) : "a"(a), "r"(b) : "dx");
    return q;
}

// What the machine had before this program: vector 0Ch, which it takes later, vectors 00h and
// 1Bh, which its start-up took, and the 8259's mask.
constexpr int VECTOR_WORDS = 7;
void vectors_at_start(uint16_t (&words)[VECTOR_WORDS]) {
    const RawVector vector = raw_vector(0x0C);
    words[0] = vector.segment;
    words[1] = vector.offset;
    if (!dos::vector_found(0x00, words[2], words[3]) || !dos::vector_found(0x1B, words[4], words[5]))
        check("the start-up took vectors 00h and 1Bh", false);
    words[6] = platform::inb(0x21);
}

void record_vectors() {
    const char* reason;
    dos::File* file = dos::file_create("VECTORS.TXT", reason);
    if (file == nullptr) return;
    uint16_t words[VECTOR_WORDS];
    vectors_at_start(words);
    for (const uint16_t word : words) {
        for (int shift = 12; shift >= 0; shift -= 4) dos::file_write_byte(file, static_cast<uint8_t>("0123456789ABCDEF"[word >> shift & 0xF]));
        dos::file_write_byte(file, ' ');
    }
    dos::file_close(file, reason);
}

void serial_checks() {
    // A 16550's FIFO, switched on here, is switched off for the program and on again at its exit
    // (the run after this one looks).
    platform::outb(COM1 + 2, 0xC7);
    if ((platform::inb(COM1 + 2) & 0xC0) == 0xC0) {
        dos::uart_fifo_off(COM1);
        check("a 16550's FIFO is switched off", (platform::inb(COM1 + 2) & 0xC0) == 0);
    } else {
        dos::print("  this UART has no FIFO\r\n");
    }
    platform::disable_interrupts();
    platform::inb(COM1);
    platform::outb(COM1 + 3, 0x80);
    platform::outb(COM1 + 0, 1); // 115200
    platform::outb(COM1 + 1, 0);
    platform::outb(COM1 + 3, 0x03);
    platform::outb(COM1 + 4, 0x0B);
    platform::inb(COM1 + 5);
    platform::outb(COM1 + 1, 0x01);
    platform::set_vector(0x0C, receive_interrupt);
    platform::outb(0x21, platform::inb(0x21) & ~0x10);
    platform::enable_interrupts();
    const RawVector vector = raw_vector(0x0C);
    check("vector 0Ch points into the program, get_vector gives the handler",
          vector.segment == dos::program_segment() && platform::get_vector(0x0C) == receive_interrupt &&
              platform::get_vector(0x0B) == nullptr);

    const char* reason;
    dos::File* ready = dos::file_create("READY.TXT", reason);
    if (ready != nullptr) dos::file_close(ready, reason);

    int echoed = 0;
    const int64_t start = platform::clock_ms();
    while (echoed < ECHO_BYTES && platform::clock_ms() - start < 20000) {
        if (echoed == received_count) {
            platform::idle_wait(55);
            continue;
        }
        while ((platform::inb(COM1 + 5) & 0x20) == 0) {
        }
        platform::outb(COM1, received[echoed++]);
    }
    check("the bytes that came were taken by the interrupt and echoed", echoed == ECHO_BYTES);
    dos::print("  ");
    dos::print_number(received_count);
    dos::print(" bytes in ");
    dos::print_number(interrupts_taken);
    dos::print(" interrupts\r\n");
    check("no more interrupts than bytes", interrupts_taken >= 1 && interrupts_taken <= received_count);
    while ((platform::inb(COM1 + 5) & 0x40) == 0) {
    } // the last echo out of the UART before the program ends
}

int check_vectors() {
    const char* reason;
    dos::File* file = dos::file_open_read("VECTORS.TXT", reason);
    if (file == nullptr) {
        dos::print("FAIL no VECTORS.TXT\r\n");
        return 1;
    }
    uint16_t words[VECTOR_WORDS] = {};
    for (uint16_t& word : words) {
        for (int digit = 0; digit < 4; ++digit) {
            const int c = dos::file_read_byte(file);
            word = static_cast<uint16_t>(word << 4 | (c <= '9' ? c - '0' : c - 'A' + 10));
        }
        dos::file_read_byte(file);
    }
    dos::file_close(file, reason);
    uint16_t now[VECTOR_WORDS];
    vectors_at_start(now);
    bool same = true;
    for (int i = 0; i < VECTOR_WORDS; ++i) {
        print_hex(now[i], 4);
        dos::print(now[i] == words[i] ? " " : "! ");
        same = same && now[i] == words[i];
    }
    dos::print("\r\n");
    dos::print(same ? "vectors as at start\r\n" : "FAIL vectors not put back\r\n");
    if ((platform::inb(COM1 + 2) & 0xC0) == 0xC0) dos::print("FIFO on\r\n");
    return same ? 0 : 1;
}

int parse_status(const char* text) {
    int value = 0;
    while (*text == ' ') ++text;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return value;
}

} // namespace

int dos_main(const char* tail) {
    const char* word = tail;
    while (*word == ' ') ++word;
    if (same_text(word, "CHECK")) return check_vectors();
    if (same_text(word, "DIVIDE")) return divide(1, static_cast<uint16_t>(word[6]));
    const int status = parse_status(tail);

    record_vectors();
    video_checks();
    keyboard_checks();
    clock_checks();
    file_checks();
    name_checks();
    critical_error_checks();
    break_checks();
    arena_checks();
    serial_checks();
    dos::print(all_passed ? "all passed\r\n" : "some failed\r\n");
    return all_passed ? status : 1;
}
