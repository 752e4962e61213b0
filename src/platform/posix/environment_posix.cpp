/*
 * Copies the variable's bytes unconverted; unset and set-but-empty both give an empty string.
 */
#include <cstdlib>

#include "platform/environment.h"

namespace orv {
namespace platform {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace platform
}  // namespace orv
