#include <sys/stat.h>

#include <cerrno>

#include "platform/file_identity.h"

namespace orv {
namespace platform {

int QueryFileIdentity(const std::string& path, FileIdentity* identity) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  FileIdentity result;
  result.size = static_cast<uint64_t>(st.st_size);
  result.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  result.fileId = static_cast<uint64_t>(st.st_ino);
  result.deviceId = static_cast<uint64_t>(st.st_dev);
  result.isRegularFile = S_ISREG(st.st_mode);
  result.isDirectory = S_ISDIR(st.st_mode);
  *identity = result;
  return 0;
}

}  // namespace platform
}  // namespace orv
