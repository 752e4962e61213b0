#pragma once

// Narrow text in the system's narrow encoding to wide text: UTF-8 to UTF-32
// on POSIX, where wchar_t is 32 bits; the ANSI code page to UTF-16 on Windows.

#include <cstddef>
#include <string>

namespace orv {
namespace platform {

// Converts all `length` bytes of `text`, zero bytes included, and replaces
// *out with the result. Returns false, leaving *out empty, when any byte
// sequence is not valid in the narrow encoding (on POSIX: overlong forms,
// surrogates, code points past U+10FFFF and cut-off sequences are invalid).
// `text` may be null only when `length` is 0.
bool NarrowToWide(const char* text, size_t length, std::wstring* out);

}  // namespace platform
}  // namespace orv
