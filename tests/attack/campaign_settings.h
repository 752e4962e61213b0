#pragma once

// Counts and seeds of the attack campaigns come from the environment, so a
// longer run (or a failing seed alone) needs no rebuild.

#include <cstdint>
#include <cstdlib>
#include <string>

namespace orvtest {

// The variable's value as a non-negative integer, or `fallback` when it is
// unset or not a number.
inline uint32_t settingOr(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value > 0xFFFFFFFFul) return fallback;
  return static_cast<uint32_t>(value);
}

}  // namespace orvtest
