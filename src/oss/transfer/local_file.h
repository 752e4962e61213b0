#pragma once

// Owned file descriptors and the checks made before a transfer touches a
// local file, each failure turned into a clear OssError.

#include <string>

#include "oss/OssClient.h"
#include "platform/file_identity.h"

namespace AlibabaCloud {
namespace OSS {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Opens a regular file for reading and reports its identity taken from the
// open descriptor's path right after opening.
bool OpenSourceFile(const std::string& path, UniqueFd* fd, orv::platform::FileIdentity* identity,
                    OssError* error);

// Checks that the folder that will hold path exists and is a folder.
bool CheckTargetFolder(const std::string& path, OssError* error);

// Creates directory (and parents) when missing.
bool EnsureDirectory(const std::string& directory, OssError* error);

// CRC-64 of [offset, offset + length) of an open file, read in small chunks.
bool Crc64OfFileRange(int fd, const std::string& path, uint64_t offset, uint64_t length, uint64_t* crc,
                      OssError* error);

// fsync of an open file; false with *error on failure.
bool SyncFile(int fd, const std::string& path, OssError* error);

// fsync of a folder, so that a rename inside it is durable (best effort).
void SyncDirectoryOf(const std::string& path);

}  // namespace OSS
}  // namespace AlibabaCloud
