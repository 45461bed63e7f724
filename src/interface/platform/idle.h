// The processor's wait: every wait loop calls idle_wait instead of spinning, so an idle program
// uses no processor time; devices deliver what came (keys, received bytes) while it waits.
#pragma once
#include <cstdint>

namespace platform {

constexpr int IDLE_NO_LIMIT = -1;
// Sleeps at most `limit_ms` (IDLE_NO_LIMIT: until something happens). In virtual time
// (platform/clock.h) it does not sleep: the clock moves on by `limit_ms` instead.
// `line_bytes_awaited`: the program acts on nothing before that many more bytes have come on
// its serial line, so a line may let them gather in the host and wake once for them instead of
// for every piece the host hands over (the line still hands over what came when the wait ends).
void idle_wait(int limit_ms = IDLE_NO_LIMIT, int line_bytes_awaited = 1);

} // namespace platform
