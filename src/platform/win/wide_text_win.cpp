/*
 * Converts text between the host's narrow encodings, UTF-16 and UTF-8, and prepares file paths.
 * Both directions call the Windows converter twice, first for the size and then for the
 * characters, and fill the output only once both calls succeed. WidePath decodes first and then
 * reshapes the result in place.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <string>

#include "platform/win/wide_text.h"

namespace orv {
namespace platform {
namespace win {
namespace {

// Measures, then writes: the second call cannot fail once the first has
// accepted the text.
bool Decode(UINT codePage, const char* text, size_t length, std::wstring* out) {
  // The API takes an int, and a length cast past INT_MAX could become -1, which means
  // zero-terminated.
  if (length > static_cast<size_t>(INT_MAX)) return false;
  const int size = static_cast<int>(length);
  const int needed = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, size, nullptr, 0);
  if (needed <= 0) return false;
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, size, &wide[0], needed) != needed) return false;
  *out = std::move(wide);
  return true;
}

}  // namespace

bool DecodeNarrow(const char* text, size_t length, std::wstring* out) {
  out->clear();
  if (length == 0) return true;
  // A lone byte E9 is not valid UTF-8 and falls to the ANSI code page; C3 A9 is read as UTF-8.
  return Decode(CP_UTF8, text, length, out) || Decode(CP_ACP, text, length, out);
}

bool EncodeUtf8(const std::wstring& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  std::string narrow(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, &narrow[0], needed, nullptr,
                          nullptr) != needed) {
    return false;
  }
  *out = std::move(narrow);
  return true;
}

bool WidePath(const std::string& path, std::wstring* out) {
  if (!DecodeNarrow(path, out)) return false;
  // The ...W calls stop at the first zero, so such a path would name another file.
  if (out->find(L'\0') != std::wstring::npos) return false;
  for (wchar_t& c : *out) {
    if (c == L'/') c = L'\\';
  }
  const bool drive = out->size() >= 3 && (*out)[1] == L':' && (*out)[2] == L'\\';
  // MAX_PATH is 260, so the prefix starts at 248 characters. Windows does not convert slashes in
  // prefixed paths, hence the loop above.
  if (drive && out->size() >= MAX_PATH - 12) out->insert(0, L"\\\\?\\");
  return true;
}

}  // namespace win
}  // namespace platform
}  // namespace orv
