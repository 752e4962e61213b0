// Runs a shell command line for a test (POSIX only) and gives back its exit
// code and what it wrote.
#pragma once

#include <cstddef>
#include <string>

namespace orvtest {

struct CommandRun {
  int exitCode = -1;   // -1: it could not start or did not exit normally
  std::string output;  // what the command wrote to its standard output
};

// The whole output is read, so the command never blocks on a full pipe;
// only the first `keepBytes` of it are kept.
CommandRun runShellCommand(const std::string& commandLine, size_t keepBytes = size_t{1} << 20);

}  // namespace orvtest
