// The splitting half of the tool's command-line rules. It lives beside the
// process service because POSIX systems have no such splitter of their own:
// a line built for CreateProcessW must reach exec as the same arguments.

#include <string>
#include <vector>

#include "platform/process.h"

namespace orv {
namespace platform {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine) {
  std::vector<std::wstring> args;
  const size_t n = commandLine.size();
  size_t i = 0;

  // The program name knows no escapes: Windows paths end in backslashes
  // often and can never hold a double quote.
  std::wstring program;
  if (i < n && commandLine[i] == L'"') {
    ++i;
    while (i < n && commandLine[i] != L'"') program.push_back(commandLine[i++]);
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !IsBlank(commandLine[i])) program.push_back(commandLine[i++]);
  }
  if (n == 0) return args;
  args.push_back(program);

  while (true) {
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) break;

    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      const wchar_t c = commandLine[i];
      if (c == L'\\') {
        size_t backslashes = 0;
        while (i < n && commandLine[i] == L'\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && commandLine[i] == L'"') {
          arg.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
          // An even run leaves the quote to the branch below.
        } else {
          arg.append(backslashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        ++i;
        if (quoted && i < n && commandLine[i] == L'"') {
          arg.push_back(L'"');
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace platform
}  // namespace orv
