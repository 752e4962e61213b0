#include "oss/transfer/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool OpenSourceFile(const std::string& path, UniqueFd* fd, orv::platform::FileIdentity* identity,
                    OssError* error) {
  if (path.empty()) {
    *error = OssError(kInvalidArgumentCode, "The local file path is empty.");
    return false;
  }
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    *error = FileError("open", path, errno);
    return false;
  }
  UniqueFd opened(raw);
  int failure = orv::platform::QueryFileIdentity(path, identity);
  if (failure != 0) {
    *error = FileError("inspect", path, failure);
    return false;
  }
  if (!identity->isRegularFile) {
    *error = OssError(kFileErrorCode, "cannot upload " + path + ": not a regular file");
    return false;
  }
  *fd = std::move(opened);
  return true;
}

bool CheckTargetFolder(const std::string& path, OssError* error) {
  if (path.empty()) {
    *error = OssError(kInvalidArgumentCode, "The download file path is empty.");
    return false;
  }
  if (path.back() == '/') {
    *error =
        OssError(kInvalidArgumentCode, "The download file path " + path + " names a folder, not a file.");
    return false;
  }
  std::string folder = ParentOf(path);
  orv::platform::FileIdentity identity;
  int failure = orv::platform::QueryFileIdentity(folder, &identity);
  if (failure != 0) {
    *error = OssError(kFileErrorCode, "cannot download to " + path + ": the target folder " + folder +
                                          (failure == ENOENT ? " does not exist" : " cannot be inspected"));
    return false;
  }
  if (!identity.isDirectory) {
    *error = OssError(kFileErrorCode, "cannot download to " + path + ": " + folder + " is not a folder");
    return false;
  }
  orv::platform::FileIdentity target;
  if (orv::platform::QueryFileIdentity(path, &target) == 0 && target.isDirectory) {
    *error = OssError(kFileErrorCode, "cannot download to " + path + ": it is a folder");
    return false;
  }
  return true;
}

bool EnsureDirectory(const std::string& directory, OssError* error) {
  if (directory.empty()) return true;
  std::string partial;
  size_t position = 0;
  while (position != std::string::npos) {
    position = directory.find('/', position + 1);
    partial = directory.substr(0, position);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = FileError("create folder", partial, errno);
      return false;
    }
  }
  orv::platform::FileIdentity identity;
  if (orv::platform::QueryFileIdentity(directory, &identity) != 0 || !identity.isDirectory) {
    *error = OssError(kFileErrorCode, "cannot use checkpoint folder " + directory + ": not a folder");
    return false;
  }
  return true;
}

bool Crc64OfFileRange(int fd, const std::string& path, uint64_t offset, uint64_t length, uint64_t* crc,
                      OssError* error) {
  char buffer[65536];
  uint64_t value = 0;
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - done));
    ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = FileError("read", path, errno);
      return false;
    }
    if (got == 0) {
      *error = OssError(kFileErrorCode, "cannot read " + path + ": the file is shorter than expected");
      return false;
    }
    value = Crc64Update(value, buffer, static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  *crc = value;
  return true;
}

bool SyncFile(int fd, const std::string& path, OssError* error) {
  if (::fsync(fd) != 0) {
    *error = FileError("sync", path, errno);
    return false;
  }
  return true;
}

void SyncDirectoryOf(const std::string& path) {
  int fd = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace OSS
}  // namespace AlibabaCloud
