#pragma once

#include <termios.h>

namespace orvcp {

// Puts standard input into single-key mode (no line buffering, no echo) for
// the live limit keys, and restores it on destruction. Does nothing unless
// stdin is a terminal that this process group owns, so a pipe, a file or a
// background job is left alone. Ctrl-C keeps raising SIGINT.
class SingleKeyTerminal {
 public:
  SingleKeyTerminal();
  ~SingleKeyTerminal();
  SingleKeyTerminal(const SingleKeyTerminal&) = delete;
  SingleKeyTerminal& operator=(const SingleKeyTerminal&) = delete;

  bool active() const { return active_; }
  // Restores the terminal now; for a forced exit that skips destructors.
  void Restore();

 private:
  bool active_ = false;
  struct termios saved_ {};
};

}  // namespace orvcp
