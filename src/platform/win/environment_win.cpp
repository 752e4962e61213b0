#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/win/wide_text.h"

namespace orv {
namespace platform {

// The wide call, since the narrow environment is in the ANSI code page and
// loses every character outside it.
std::string EnvironmentValue(const char* name) {
  std::wstring wideName;
  if (!win::DecodeNarrow(name, std::char_traits<char>::length(name), &wideName)) return std::string();
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) {
      std::string value;
      return win::EncodeUtf8(std::wstring(buffer.data(), n), &value) ? value : std::string();
    }
    buffer.assign(n, L'\0');  // n counts the terminating zero when it did not fit
  }
  return std::string();
}

}  // namespace platform
}  // namespace orv
