/*
 * Describes the file a path leads to, links followed; on failure errno is returned before identity
 * is touched.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_identity.h"
#include "platform/posix/stat_identity.h"

namespace orv {
namespace platform {

int QueryFileIdentity(const std::string& path, FileIdentity* identity) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  *identity = IdentityFromStat(st);
  return 0;
}

}  // namespace platform
}  // namespace orv
