// The recordings still to upload, in order, kept in a small JSON file so that
// they survive a quit or a crash of the host.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace orvobs {

// What a recording file was when it was queued. A queued path that no longer
// names this file (replaced, rewritten, a link planted in its place) is not
// uploaded, so an edited queue cannot send just any readable file.
struct RecordingIdentity {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const RecordingIdentity& o) const {
    return size == o.size && mtimeNs == o.mtimeNs && device == o.device && inode == o.inode;
  }
  bool operator!=(const RecordingIdentity& o) const { return !(*this == o); }
};

// A recording's file as it stands now: a regular file (not a link) owned by
// this user. False with the reason otherwise; *gone says it does not exist.
bool ReadRecordingIdentity(const std::string& path, RecordingIdentity* out, bool* gone, std::string* error);

enum class RecordingState {
  kStopped,    // finished; identity taken when it stopped
  kFinishing,  // OBS quit while recording and wrote the rest on its way
               // down: the identity is taken at the next start
};

struct QueuedRecording {
  std::string file;  // the recording's path
  RecordingState state = RecordingState::kStopped;
  int64_t stoppedAt = 0;       // Unix seconds; the key's {date} and {time}
  RecordingIdentity identity;  // kStopped only
  // Empty until the first upload fixes it from the template and the stop
  // time; kept from then on so that a resume targets the same object.
  std::string key;
};

enum class FileCheck {
  kSame,     // still the recording that was queued
  kGone,     // nothing at the path any more
  kChanged,  // something else, or the file was rewritten: not to be uploaded
};
// For a kStopped entry; *why says what differs.
FileCheck CheckQueuedFile(const QueuedRecording& recording, std::string* why);

inline constexpr size_t kMaxQueueBytes = 1024 * 1024;
inline constexpr size_t kMaxQueueEntries = 1000;

// Parses the queue file's text. False (with the reason) for anything but a
// well-formed queue; nothing is half-read.
bool ParseUploadQueue(const std::string& text, std::deque<QueuedRecording>* out, std::string* error);
std::string FormatUploadQueue(const std::deque<QueuedRecording>& queue);

// A missing file is an empty queue. A file that cannot be read or parsed
// returns false; the caller decides what to keep.
bool LoadUploadQueue(const std::string& path, std::deque<QueuedRecording>* out, std::string* error);

// Replaces the file atomically, owner-only (see owner_only_file.h).
bool SaveUploadQueue(const std::string& path, const std::deque<QueuedRecording>& queue, std::string* error);

}  // namespace orvobs
