// What the start-up finds of the machine and every way out puts back: the interrupt vectors
// the program takes over (remembered as set_vector first takes each) and the 8259's mask.
#pragma once

namespace dos {

void machine_state_record();  // at start-up, before the program's own code runs
void machine_state_restore(); // on the way out, with interrupts disabled meanwhile

} // namespace dos
