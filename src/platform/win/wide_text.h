#pragma once

// Text at the Windows boundary. Narrow text reaches the library from hosts
// in either encoding: UTF-8 (what the library's own conversions produce) or
// the ANSI code page (what older hosts pass). Text that is valid UTF-8 is
// read as UTF-8 and anything else from the ANSI code page, so a host folder
// or a configuration value means the same characters wherever it came from.

#include <string>

namespace orv {
namespace platform {
namespace win {

// Converts all bytes, zero bytes included; false (and *out empty) when the
// text is neither valid UTF-8 nor valid in the ANSI code page.
bool DecodeNarrow(const char* text, size_t length, std::wstring* out);
inline bool DecodeNarrow(const std::string& text, std::wstring* out) {
  return DecodeNarrow(text.data(), text.size(), out);
}

// UTF-16 (surrogate pairs as one character) to UTF-8; false for a lone
// surrogate.
bool EncodeUtf8(const std::wstring& text, std::string* out);

// A path for the ...W calls: decoded as above, with the \\?\ prefix added to
// long absolute paths so that MAX_PATH does not apply.
bool WidePath(const std::string& path, std::wstring* out);

}  // namespace win
}  // namespace platform
}  // namespace orv
