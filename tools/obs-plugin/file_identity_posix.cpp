/*
 * Reduces a POSIX stat result to the identity that files are compared by. Recordings go through
 * lstat and must be regular files of this user, while watched files go through plain stat and need
 * only exist.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_identity.h"

namespace orvobs {
namespace {

RecordingIdentity IdentityOf(const struct stat& st) {
  RecordingIdentity id;
  id.size = st.st_size;
  // Widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

}  // namespace

bool ReadRecordingIdentity(const std::string& path, RecordingIdentity* out, bool* gone, std::string* error) {
  *gone = false;
  struct stat st;
  // lstat describes a link itself, which is what lets the S_ISLNK test below see one.
  if (::lstat(path.c_str(), &st) != 0) {
    *gone = errno == ENOENT;
    *error = std::string("cannot read the file's details: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISLNK(st.st_mode) ? "the path is a link" : "the path is not a regular file";
    return false;
  }
  if (st.st_uid != ::getuid()) {
    *error = "the file belongs to another user";
    return false;
  }
  *out = IdentityOf(st);
  return true;
}

bool ReadFileStamp(const std::string& path, RecordingIdentity* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *out = IdentityOf(st);
  return true;
}

}  // namespace orvobs
