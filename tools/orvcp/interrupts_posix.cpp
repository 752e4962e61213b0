/*
 * Carries signals from the handler to a reader through a non-blocking pipe. The descriptors and
 * the previous handlers live in file-level variables, because a signal handler gets no object
 * pointer. The constructor fills them, and the destructor restores the handlers before it closes
 * the pipe.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interrupts.h"

namespace orvcp {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

int g_readFd = -1;
volatile sig_atomic_t g_writeFd = -1;
struct sigaction g_previous[kSignalCount];
struct sigaction g_previousPipe;

void OnInterrupt(int) {
  // write may change errno, and the interrupted code may be about to test its own.
  const int saved = errno;
  const char byte = 1;
  // The pipe is non-blocking: when it is full, enough interrupts are queued.
  if (g_writeFd >= 0) (void)!write(g_writeFd, &byte, 1);
  errno = saved;
}

}  // namespace

InterruptHandlers::InterruptHandlers() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = std::string("cannot create the interrupt pipe: ") + std::strerror(errno);
    return;
  }
  // Both ends are stored before the handlers go in, so a signal that arrives at once finds a
  // descriptor to write to.
  g_readFd = fds[0];
  g_writeFd = fds[1];
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  // A peer that closes its socket must give an error, not end the program.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &g_previousPipe);
  ok_ = true;
}

InterruptHandlers::~InterruptHandlers() {
  if (!ok_) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  sigaction(SIGPIPE, &g_previousPipe, nullptr);
  const int writeFd = g_writeFd;
  // Cleared before the close, so that the handler cannot write to a closed or reused descriptor.
  g_writeFd = -1;
  close(writeFd);
  close(g_readFd);
  g_readFd = -1;
}

int InterruptHandlers::fd() const { return g_readFd; }

int InterruptHandlers::Drain() {
  int count = 0;
  char buffer[64];
  for (;;) {
    ssize_t got = read(g_readFd, buffer, sizeof(buffer));
    if (got > 0) {
      count += static_cast<int>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // An empty pipe gives EAGAIN, which ends the count; two pending bytes return 2.
    return count;
  }
}

}  // namespace orvcp
