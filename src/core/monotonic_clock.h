#pragma once

#include <cstdint>

namespace orv {

// Monotonic milliseconds: libobs's os_gettime_ns() / 1'000'000 (unsigned).
// Tests may substitute the nanosecond source; production reads libobs
// directly and the substitute is a single pointer test.
uint64_t MonotonicNowMs();

using NanosecondClock = uint64_t (*)();
// nullptr restores libobs's clock.
void SetNanosecondClockForTesting(NanosecondClock clock);

}  // namespace orv
