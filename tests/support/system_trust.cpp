/*
 * Moves the process into its own mount namespace during static initialisation, then lets a test
 * bind-mount its CA file and a hosts file over the system's. The outcome of the first step is kept
 * in kNamespaceProblem, and Install() refuses to mount anything unless it is empty. A SystemTrust
 * object owns its mounts and removes them when destroyed.
 */
#include "system_trust.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "test_files.h"

namespace orvtest {
namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kHosts[] = "/etc/hosts";

ino_t mountNamespaceId() {
  struct stat st {};
  return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// Must stay above kNamespaceProblem: the two are initialised in order of definition, and this one
// has to record the namespace before it changes.
const ino_t kMachineNamespace = mountNamespaceId();

// Runs before main(), while the process has one thread: unshare() moves only
// the calling thread, so later it would leave the transfer threads outside.
std::string enterPrivateNamespace() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("no private mount namespace (unshare: ") + std::strerror(errno) + "; run as root)";
  // Without this the mounts below would propagate back to the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mount namespace private: ") + std::strerror(errno);
  if (mountNamespaceId() == kMachineNamespace) return "the mount namespace did not change";
  return "";
}

const std::string kNamespaceProblem = enterPrivateNamespace();

}  // namespace

std::string privateNamespaceProblem() { return kNamespaceProblem; }

SystemTrust SystemTrust::Install(const std::string& caFile, const std::vector<std::string>& hostNames,
                                 const std::string& dir) {
  SystemTrust trust;
  if (!kNamespaceProblem.empty()) {
    trust.error_ = kNamespaceProblem;
    return trust;
  }
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : hostNames) hosts += "127.0.0.1 " + name + "\n";
  const std::string hostsFile = dir + "/hosts";
  if (!writeFile(hostsFile, hosts)) {
    trust.error_ = "cannot write " + hostsFile;
    return trust;
  }
  for (const auto& [source, target] : {std::pair<std::string, const char*>{caFile, kSystemBundle},
                                       std::pair<std::string, const char*>{hostsFile, kHosts}}) {
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
      trust.error_ = "cannot mount " + source + " over " + target + ": " + std::strerror(errno);
      return trust;
    }
    // Recorded only after success, so if the second mount fails the returned object still undoes
    // the first.
    trust.mounted_.push_back(target);
  }
  return trust;
}

SystemTrust::SystemTrust(SystemTrust&& other) noexcept
    : mounted_(std::move(other.mounted_)), error_(std::move(other.error_)) {
  // The moved-from object must not unmount what now belongs to this one.
  other.mounted_.clear();
}

SystemTrust::~SystemTrust() {
  // MNT_DETACH takes the mount away even while a file on it is still open.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

}  // namespace orvtest
