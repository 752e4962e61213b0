#pragma once

// FileIdentity from a stat record, shared by the POSIX services that stat a
// path and those that stat an open descriptor.

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_identity.h"

namespace orv {
namespace platform {

inline FileIdentity IdentityFromStat(const struct stat& st) {
  FileIdentity result;
  result.size = static_cast<uint64_t>(st.st_size);
  result.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  result.fileId = static_cast<uint64_t>(st.st_ino);
  result.deviceId = static_cast<uint64_t>(st.st_dev);
  result.isRegularFile = S_ISREG(st.st_mode);
  result.isDirectory = S_ISDIR(st.st_mode);
  result.isLink = S_ISLNK(st.st_mode);
  result.ownedByOtherUser = st.st_uid != ::geteuid();
  return result;
}

}  // namespace platform
}  // namespace orv
