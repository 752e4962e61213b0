/*
 * Splits the command into a waiting parent and a server child, joined by a pipe whose write end
 * the child keeps in g_callerFd. The calls have an order: startInBackground before other threads
 * exist, since fork copies only the calling thread, then announce, then releaseCaller, whose close
 * ends the parent's read loop. Without a background start g_callerFd stays -1, so announce prints
 * to stdout and releaseCaller does nothing.
 */
#include "background.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_util.h"

namespace orvserver {
namespace {

int g_callerFd = -1;  // the write end the waiting caller reads, in the server process

}  // namespace

int startInBackground() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "orv-oss-server: cannot make a pipe: %s\n", std::strerror(errno));
    return 1;
  }
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "orv-oss-server: cannot fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::close(fds[0]);
    // Out of the shell's process group: its Ctrl-C or hang-up is not for the server.
    ::setsid();
    g_callerFd = fds[1];
    return -1;
  }
  ::close(fds[1]);
  std::string announced;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 64 KiB the text is dropped but still read, so the child never blocks on a full pipe.
    if (announced.size() < 65536) announced.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  pid_t ended = 0;
  // WNOHANG, because a healthy server is still running: waitpid then gives 0, and the child's pid
  // only if it has already ended.
  while ((ended = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // It ended before it let go of the caller, and said why on stderr.
  if (announced.empty() || ended == child) {
    if (ended != child) {
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Exit status 3 is passed on as 3. Status 0 or death by a signal becomes 1, because no server
    // is running in either case.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  std::fputs(announced.c_str(), stdout);
  std::printf("running in the background as process %d; stop it with: kill %d\n", static_cast<int>(child),
              static_cast<int>(child));
  std::fflush(stdout);
  return 0;
}

void announce(const std::string& line) {
  const std::string text = line + "\n";
  if (g_callerFd >= 0) {
    writeAllFd(g_callerFd, text.data(), text.size());
  } else {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
}

bool releaseCaller(const std::string& logPath, std::string* error) {
  if (g_callerFd < 0) return true;
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Both files are open before any descriptor is replaced, so on failure stderr and the waiting
  // caller are still in place.
  if (!log.valid() || !null.valid()) {
    *error = "cannot open " + logPath + ": " + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(null.get(), 0);
  ::dup2(log.get(), 1);
  ::dup2(log.get(), 2);
  ::close(g_callerFd);
  // From here announce() writes to stdout, now the log, and a second release returns at once.
  g_callerFd = -1;
  return true;
}

}  // namespace orvserver
