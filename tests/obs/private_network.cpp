/*
 * Moves the caller into a fresh network namespace, with a user namespace as fallback, then brings
 * up its loopback interface.
 */
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvtest {
namespace {

bool WriteSmallFile(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  // Buffered text may reach the kernel only at fclose, so a rejected write can first show up here.
  return std::fclose(f) == 0 && ok;
}

bool BringLoopbackUp(std::string* error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // Reading the current flags first keeps the others intact when IFF_UP is added.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) *error = std::string("cannot bring lo up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork(std::string* error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without root, a user namespace grants the right to make one.
    uid_t uid = ::getuid();
    // Both ids are read before unshare, since afterwards they show as the overflow id until
    // mapped.
    gid_t gid = ::getgid();
    // CLONE_NEWUSER fails with EINVAL in a multithreaded process, so call this before starting
    // threads.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *error = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    // Without privilege, the kernel refuses gid_map until setgroups is denied.
    WriteSmallFile("/proc/self/setgroups", "deny");
    // Maps one id to itself: uid 1000 gives "1000 1000 1".
    if (!WriteSmallFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !WriteSmallFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      *error = "cannot map the user into the new namespace";
      return false;
    }
  }
  // A new network namespace starts with lo down.
  return BringLoopbackUp(error);
}

}  // namespace orvtest
