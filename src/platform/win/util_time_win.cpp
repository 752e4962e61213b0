// os_gettime_ms belongs to the util names the DLL exports, but libobs 29 has
// no such function; it is libobs's monotonic clock in milliseconds.

#include <util/platform.h>

#include <cstdint>

extern "C" uint64_t os_gettime_ms(void) { return os_gettime_ns() / 1000000; }
