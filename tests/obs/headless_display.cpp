#include "headless_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvtest {

namespace {

// Display numbers of this suite's own band, so that other users of Xvfb on
// the machine (who mostly take the lowest free number) and this suite do not
// take each other's displays; the process id spreads parallel runs over it.
constexpr int kFirstDisplay = 4700;
constexpr int kDisplays = 100;

std::string SocketOf(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

// Starts Xvfb on :display; its pid once it serves there, else -1.
pid_t StartOn(int display) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Gone with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string name = ":" + std::to_string(display);
    ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return -1;
  for (int i = 0; i < 200; ++i) {
    int status;
    // Another server holds the number: Xvfb says so and exits.
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (::access(SocketOf(display).c_str(), F_OK) == 0) return pid;
    ::usleep(50000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

std::unique_ptr<HeadlessDisplay> HeadlessDisplay::Start(std::string* error) {
  int first = static_cast<int>(::getpid() % kDisplays);
  for (int i = 0; i < kDisplays; ++i) {
    int display = kFirstDisplay + (first + i) % kDisplays;
    // A socket left by a server that is gone would pass for ours.
    if (::access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) continue;
    pid_t pid = StartOn(display);
    if (pid < 0) continue;
    std::unique_ptr<HeadlessDisplay> started(new HeadlessDisplay());
    started->pid_ = pid;
    started->number_ = display;
    started->name_ = ":" + std::to_string(display);
    return started;
  }
  *error = "Xvfb did not come up on any display from :" + std::to_string(kFirstDisplay) + " within 10 s";
  return nullptr;
}

bool HeadlessDisplay::Alive() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == 0 && ::access(SocketOf(number_).c_str(), F_OK) == 0) return true;
  // Gone, or its socket was removed under it: either way no client reaches it.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return false;
}

HeadlessDisplay::~HeadlessDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace orvtest
