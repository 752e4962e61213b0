/*
 * Runs a command through popen, drains its standard output and turns the wait status into an exit
 * code.
 */
#include "shell_command.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

namespace orvtest {

CommandRun runShellCommand(const std::string& commandLine, size_t keepBytes) {
  CommandRun run;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    // With keepBytes 5000, a first read of 4096 leaves room for 904; after that room is 0 and
    // output is read but dropped.
    const size_t room = keepBytes - std::min(keepBytes, run.output.size());
    run.output.append(buffer, std::min(got, room));
  }
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace orvtest
