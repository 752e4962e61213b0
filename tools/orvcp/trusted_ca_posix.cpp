/*
 * Builds a temporary PEM file from the system bundle followed by caFile and bind-mounts it over
 * the system bundle's path, in a mount namespace only this process and its later children share.
 * The order matters: both inputs are read and the copy is written first, then the namespace is
 * entered and made private, then the mount is made, and the temporary name goes last. A failing
 * step leaves its text in *error and returns false.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "trusted_ca.h"

namespace orvcp {
namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// 4 << 20 is 4,194,304 bytes; a file of exactly that size still passes.
constexpr size_t kMaxCaFileBytes = 4 << 20;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The kernel takes an id map in a single write, so a short write counts as failure instead of
// being continued.
bool WriteProcFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool EnterPrivateMountNamespace(std::string* error) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      *error = ErrnoText("--ca-file: cannot make a private mount namespace");
      return false;
    }
  } else {
    // Read before unshare(): inside a new user namespace the ids show as the overflow id until a
    // map is written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *error = ErrnoText("--ca-file needs root or unprivileged user namespaces (unshare");
      *error += ")";
      return false;
    }
    // setgroups has to be denied first, or the kernel refuses an unprivileged gid_map. For uid
    // 1000 the map reads "1000 1000 1": one id, mapped to itself.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      *error = ErrnoText("--ca-file: cannot map the user into its namespace");
      return false;
    }
  }
  // Without this a mount could propagate back into the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = ErrnoText("--ca-file: cannot make the mount namespace private");
    return false;
  }
  return true;
}

bool ReadBounded(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return out->size() <= kMaxCaFileBytes;
}

}  // namespace

bool TrustCaFileForThisRun(const std::string& caFile, std::string* error) {
  std::string ca, system;
  if (!ReadBounded(caFile, &ca) || ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    *error = "--ca-file " + caFile + ": not a readable PEM certificate file (at most 4 MiB)";
    return false;
  }
  ReadBounded(kSystemBundle, &system);  // a machine without a bundle trusts only caFile
  // Without the newline, the bundle's last END line and caFile's first BEGIN line would run
  // together and spoil both certificates.
  if (!system.empty() && system.back() != '\n') system += '\n';

  char path[] = "/tmp/orvcp-ca-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    *error = ErrnoText("--ca-file: cannot create a temporary bundle");
    return false;
  }
  const std::string bundle = system + ca;
  bool written = ::write(fd, bundle.data(), bundle.size()) == static_cast<ssize_t>(bundle.size());
  written = ::close(fd) == 0 && written;
  // Short-circuits, so the process stays in its old namespace when the copy could not be written.
  bool ok = written && EnterPrivateMountNamespace(error);
  if (ok && ::mount(path, kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    *error = ErrnoText(std::string("--ca-file: cannot mount the bundle over ") + kSystemBundle);
    ok = false;
  }
  if (!written) *error = ErrnoText("--ca-file: cannot write a temporary bundle");
  // The mount keeps the file's contents; its name is no longer needed.
  ::unlink(path);
  return ok;
}

}  // namespace orvcp
