#pragma once

// Reading a fuzzer's bytes as the few pieces a target needs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

// The input cut at every occurrence of the separator byte.
inline std::vector<std::string> Fields(const uint8_t* data, size_t size, char separator) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  return fields;
}

// Bytes as UTF-16 code units one to one, and back; exact for every byte.
inline std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

inline std::string Narrow(const std::wstring& wide) {
  std::string text;
  for (wchar_t c : wide) text.push_back(static_cast<char>(c));
  return text;
}

// A small deterministic sequence (for cut points) seeded from the input.
class Steps {
 public:
  explicit Steps(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  uint32_t Next(uint32_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return bound == 0 ? 0 : state_ % bound;
  }

 private:
  uint32_t state_;
};

}  // namespace orvtest
