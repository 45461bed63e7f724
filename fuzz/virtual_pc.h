// What the fuzz targets share: the virtual PC powered on afresh for every input, in virtual
// time, COM1 opened at 9600 8N1 on a back end that records what the program transmits, and a
// scratch working directory that is emptied before every input.
// Every target links this file's LLVMFuzzerInitialize: once per process it sets virtual time,
// the idle hook and the scratch directory, and has crash inputs written where the fuzzer started.
// Rule: bytes reach COM1 only from the idle hook (set_idle_action), so they come while the
// program waits, as on a real line, never in the middle of what it is doing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Every module back to its start values, the line opened, the scratch directory emptied and
// made the working directory.
void power_on();
// The end of an input: the idle hook does nothing, the fuzzer's own directory is back.
void power_off();

// Run by every wait of the program, before it would sleep.
void set_idle_action(void (*action)());

// Every byte the program put on the line since power_on.
const std::vector<uint8_t>& transmitted();

// Names in the working directory, sorted.
std::vector<std::string> working_names();
// Anything but the working directory beside it: a received file that escaped it.
std::vector<std::string> names_beside_working();

// Row `row` of the text screen, trailing blanks cut.
std::string screen_row(int row);

// A broken property: says which and aborts, so libFuzzer keeps the input as a crash.
void check(bool holds, const std::string& what);

} // namespace fuzz
