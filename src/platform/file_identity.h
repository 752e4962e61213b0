#pragma once

// Identity of a local file as a resumable transfer records it: a checkpoint
// made for one file must never be applied to another file, or to the same
// path after the file was rewritten.

#include <cstdint>
#include <string>

namespace orv {
namespace platform {

struct FileIdentity {
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
  uint64_t fileId = 0;     // inode (POSIX) or file index (Windows)
  uint64_t deviceId = 0;   // device (POSIX) or volume serial (Windows)
  bool isRegularFile = false;
  bool isDirectory = false;
  bool isLink = false;  // only when queried without following links
  // Owned by a user other than the one this process runs as (POSIX; not
  // told on Windows, where the user's folders are not shared this way).
  bool ownedByOtherUser = false;

  bool SameFileAndContent(const FileIdentity& other) const {
    return size == other.size && modifiedNs == other.modifiedNs && fileId == other.fileId &&
           deviceId == other.deviceId;
  }
};

// Fills *identity and returns 0, or returns the system error number (errno)
// and leaves *identity unchanged.
int QueryFileIdentity(const std::string& path, FileIdentity* identity);

}  // namespace platform
}  // namespace orv
