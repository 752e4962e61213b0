#pragma once

// The process environment, read as UTF-8 on every system.

#include <string>

namespace orv {
namespace platform {

// The value of the variable `name` (ASCII), or empty when it is unset or
// cannot be decoded.
std::string EnvironmentValue(const char* name);

}  // namespace platform
}  // namespace orv
