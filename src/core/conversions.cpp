#include "core/conversions.h"

#include <util/bmem.h>
#include <util/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "platform/text.h"

namespace {

constexpr size_t kWideConversionBuffer = 512;

// libobs encodes any 32-bit value, so a code point past U+10FFFF would come
// out as bytes that no UTF-8 reader accepts; such text counts as
// unconvertible instead. Surrogates (never valid in 32-bit wide text) are
// refused here as well, before libobs sees them.
bool IsUnicodeText(const wchar_t* text) {
  for (; *text != 0; ++text) {
    auto code = static_cast<unsigned long>(*text);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

// Frees a buffer that libobs allocated.
struct BfreeDeleter {
  void operator()(void* memory) const { bfree(memory); }
};

}  // namespace

// Empty or unconvertible text never reaches libobs: its converters then
// allocate zero bytes, which libobs reports as a fault through the log. The
// measuring call is the same C-runtime conversion libobs makes.
std::string char2string(const char* text) {
  if (text == nullptr || *text == 0) return std::string();
  size_t measured = std::mbstowcs(nullptr, text, 0);
  if (measured == 0 || measured == static_cast<size_t>(-1)) return std::string();
  wchar_t* wide_raw = nullptr;
  size_t wide_length = os_mbs_to_wcs_ptr(text, 0, &wide_raw);
  std::unique_ptr<wchar_t, BfreeDeleter> wide(wide_raw);
  if (wide_length == 0 || wide == nullptr || !IsUnicodeText(wide.get())) return std::string();
  char* utf8_raw = nullptr;
  size_t utf8_length = os_wcs_to_utf8_ptr(wide.get(), wide_length, &utf8_raw);
  std::unique_ptr<char, BfreeDeleter> utf8(utf8_raw);
  if (utf8_length == 0 || utf8 == nullptr) return std::string();
  return std::string(utf8.get());
}

// 16-bit wide text is UTF-16, where a character past U+FFFF is a surrogate
// pair; libobs's converter refuses every surrogate, so a host folder holding
// an emoji would convert to nothing. Pairs become one 4-byte sequence; a lone
// surrogate makes the text unconvertible.
namespace {

[[maybe_unused]] bool Utf16ToUtf8(const wchar_t* text, std::string* out) {
  out->clear();
  for (; *text != 0; ++text) {
    uint32_t code = static_cast<uint16_t>(*text);
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t low = static_cast<uint16_t>(text[1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++text;
    }
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

}  // namespace

// libobs's os_wcs_to_utf8 does not keep to its size: a result of exactly
// 512 bytes gets its terminator written one byte past a 512-byte buffer, and
// a longer one leaves 512 unterminated bytes behind before it fails. So the
// length is measured first, and only a result that fits with its terminator
// is converted.
std::string wchar2string(const wchar_t* text) {
  if (text == nullptr || *text == 0) return std::string();
  if constexpr (sizeof(wchar_t) == 2) {
    std::string utf8;
    if (!Utf16ToUtf8(text, &utf8) || utf8.size() >= kWideConversionBuffer) return std::string();
    return utf8;
  }
  if (!IsUnicodeText(text)) return std::string();
  size_t length = std::wcslen(text);
  size_t needed = os_wcs_to_utf8(text, length, nullptr, 0);
  if (needed == 0 || needed >= kWideConversionBuffer) return std::string();
  char buffer[kWideConversionBuffer];
  std::memset(buffer, 0, sizeof(buffer));
  if (os_wcs_to_utf8(text, length, buffer, sizeof(buffer)) != needed) return std::string();
  return std::string(buffer);
}

std::wstring string2wstring(const std::string& text) {
  std::wstring wide;
  if (!orv::platform::NarrowToWide(text.data(), text.size(), &wide)) return std::wstring();
  // Up to the first zero character, as a C string of the result would read.
  return std::wstring(wide.c_str());
}
