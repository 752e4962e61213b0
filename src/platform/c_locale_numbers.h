#pragma once

// Numbers read in the fixed "C" locale, whatever locale the host has set:
// under a locale whose decimal mark is a comma, plain strtod would read
// "0.50" as 0. The locale object is made at the first read, never at load,
// and lives for the whole process.

#include <cstdint>

namespace orv {
namespace platform {

// strtod and strtoll (base 10) in the "C" locale; 0 when no locale object
// can be had (no memory), as for text that holds no number.
double ReadDoubleC(const char* text);
int64_t ReadInt64C(const char* text);

}  // namespace platform
}  // namespace orv
