// --background: the command returns once the server listens, as a shell
// script needs before its next line talks to it, and the server goes on in
// a process of its own.
#pragma once

#include <string>

namespace orvserver {

// Forks. In the calling process it waits until the server process has
// announced itself or ended, prints what it announced and its pid, and
// returns the exit status for the command (0 when the server runs). In the
// server process it returns -1, and announce() then goes to the caller.
int startInBackground();

// Where a line meant for whoever started the server goes: stdout, or the
// waiting caller after startInBackground().
void announce(const std::string& line);

// In the server process: the caller stops waiting, and stdout and stderr
// move to logPath (appended), so a shell capturing the command's output is
// not held open by the server.
bool releaseCaller(const std::string& logPath, std::string* error);

}  // namespace orvserver
