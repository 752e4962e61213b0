/*
 * Switches the terminal on stdin to unbuffered, unechoed input and back; active_ is set only once
 * the switch has succeeded, so Restore never applies settings that were not saved.
 */
#include <unistd.h>

#include "terminal_keys.h"

namespace orvcp {

SingleKeyTerminal::SingleKeyTerminal() {
  if (isatty(STDIN_FILENO) != 1) return;
  // A background job that touches the terminal is stopped by SIGTTOU.
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  struct termios keys = saved_;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // A read returns as soon as one byte is there, with no timer.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return;
  active_ = true;
}

SingleKeyTerminal::~SingleKeyTerminal() { Restore(); }

void SingleKeyTerminal::Restore() {
  if (!active_) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  active_ = false;
}

}  // namespace orvcp
