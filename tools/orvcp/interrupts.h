#pragma once

#include <string>

namespace orvcp {

// Ctrl-C, SIGTERM and SIGHUP only write one byte to a pipe. The control
// thread reads that pipe and stops the transfer, so nothing but write(2)
// ever runs inside a signal handler. One instance per process; the
// destructor puts the previous handlers back.
class InterruptHandlers {
 public:
  InterruptHandlers();
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Readable when an interrupt has arrived.
  int fd() const;
  // Consumes what has arrived; returns how many interrupts that was.
  int Drain();

 private:
  bool ok_ = false;
  std::string error_;
};

}  // namespace orvcp
