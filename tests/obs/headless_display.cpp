#include "headless_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvobstest {

std::unique_ptr<HeadlessDisplay> HeadlessDisplay::Start(std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Gone with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Xvfb writes the display number it took to this descriptor.
    int fd = ::dup(fds[1]);
    std::string fdText = std::to_string(fd);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<HeadlessDisplay> display(new HeadlessDisplay());
  display->pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  size_t end = number.find('\n');
  if (pid < 0 || end == std::string::npos || end == 0) {
    *error = "Xvfb did not report a display within 10 s";
    return nullptr;
  }
  display->name_ = ":" + number.substr(0, end);
  return display;
}

bool HeadlessDisplay::Alive() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

HeadlessDisplay::~HeadlessDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace orvobstest
