// What a file on disk is, so that a path the plugin queued is uploaded only
// while it still names that file. One implementation per system.
#pragma once

#include <cstdint>
#include <string>

namespace orvobs {

// The file's size and modification time, and the file itself: device and
// inode on POSIX, volume serial number and file index on Windows.
struct RecordingIdentity {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const RecordingIdentity& o) const {
    return size == o.size && mtimeNs == o.mtimeNs && device == o.device && inode == o.inode;
  }
  bool operator!=(const RecordingIdentity& o) const { return !(*this == o); }
  // The same file, whatever it holds now.
  bool SameFile(const RecordingIdentity& o) const { return device == o.device && inode == o.inode; }
};

// A recording's file as it stands now: a regular file (not a link, which is
// never followed) owned by this user. False with the reason otherwise;
// *gone says nothing exists at the path.
bool ReadRecordingIdentity(const std::string& path, RecordingIdentity* out, bool* gone, std::string* error);

// Whatever the path names now, links followed, owner not checked: for files
// the plugin only watches for changes. False when nothing is there.
bool ReadFileStamp(const std::string& path, RecordingIdentity* out);

}  // namespace orvobs
