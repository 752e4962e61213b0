// The command-line splitter: any line splits without fault, and a line built
// with the task's quoting from any arguments splits back to exactly them.
// Input: arguments separated by zero bytes; the first byte chooses whether
// the whole input is also split as a raw line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/process.h"
#include "tool/cp_command_line.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  orv::platform::SplitCommandLine(orvtest::Widen(raw));

  const std::vector<std::string> args = orvtest::Fields(data, size, '\0');
  std::string line = orv::tool::QuoteProgramPath(args[0]);
  for (size_t i = 1; i < args.size(); ++i) line += " " + orv::tool::QuoteArgument(args[i]);
  const std::vector<std::wstring> split = orv::platform::SplitCommandLine(orvtest::Widen(line));

  // A program name that no line can carry (empty, or with a double quote)
  // comes back empty, so that starting it fails.
  const bool carried = !args[0].empty() && args[0].find('"') == std::string::npos;
  Check(split.size() == args.size());
  Check(orvtest::Narrow(split[0]) == (carried ? args[0] : std::string()));
  for (size_t i = 1; i < args.size(); ++i) Check(orvtest::Narrow(split[i]) == args[i]);
  return 0;
}
