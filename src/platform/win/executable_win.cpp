// Windows side of the executable service.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/executable.h"
#include "platform/process.h"
#include "platform/win/wide_text.h"

namespace orv {
namespace platform {
namespace {

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);

// Found once; a failed lookup is tried again on the next probe.
std::atomic<IsWow64ProcessFunction> g_isWow64Process{nullptr};

}  // namespace

const wchar_t kPathSeparator = L'\\';
const char kNarrowPathSeparator[] = "\\";
const char kExecutableSuffix[] = ".exe";

std::wstring HostExecutablePath() {
  // A path longer than MAX_PATH is cut without an error code on older
  // systems; grow until the answer fits, and never hand out a cut path.
  std::vector<wchar_t> buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size() - 1) return std::wstring(buffer.data(), n);
    buffer.assign(buffer.size() * 2, L'\0');
  }
  return std::wstring();
}

bool ProgramArguments(int /*argc*/, char** /*argv*/, std::vector<std::string>* out) {
  const wchar_t* line = GetCommandLineW();
  const std::vector<std::wstring> wide = SplitCommandLine(line != nullptr ? line : L"");
  std::vector<std::string> args(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    if (!win::EncodeUtf8(wide[i], &args[i])) return false;
  }
  *out = std::move(args);
  return true;
}

bool PreferSixtyFourBitHelper() {
#if defined(_WIN64)
  // A 64-bit process runs on 64-bit Windows only, where WOW64 is the home of
  // 32-bit processes alone: the probe would answer false.
  return true;
#endif
  IsWow64ProcessFunction probe = g_isWow64Process.load();
  if (probe == nullptr) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return false;
    probe = reinterpret_cast<IsWow64ProcessFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    if (probe == nullptr) return false;
    g_isWow64Process.store(probe);
  }
  BOOL underWow64 = FALSE;
  return probe(GetCurrentProcess(), &underWow64) != 0 && underWow64 != FALSE;
}

}  // namespace platform
}  // namespace orv
