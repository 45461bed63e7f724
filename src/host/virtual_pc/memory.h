// Memory of the virtual PC: each block comes from the host's heap and stays listed here, so it
// is never lost, until the end of the process or memory_reset.
#pragma once
#include "platform/memory.h"

namespace platform {

void memory_fail_next(); // the next memory_block finds no memory; for tests
// Every block given back; for tests and fuzz inputs that open the line afresh each time, once
// nothing holds a block any more.
void memory_reset();

} // namespace platform
