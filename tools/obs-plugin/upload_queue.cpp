/*
 * Turns the upload queue into versioned JSON and back, and decides whether a file on disk is still
 * the recording an entry describes. Loading reads the text and parses it into a local queue that
 * replaces the caller's only when every entry was valid; saving formats the queue and replaces the
 * file. CheckQueuedFile serves stopped entries, whose whole identity is known.
 * AdoptUnfinishedRecording serves those OBS was still writing, by comparing what was seen then
 * with what is there now.
 */
#include "upload_queue.h"

#include <nlohmann/json.hpp>

#include "owner_only_file.h"

namespace orvobs {
namespace {

using nlohmann::json;

// 3 added recordings still being written and live uploads; 2 is the same
// without them. The first release's kept no identity of its files: its
// entries are checked one by one before they may go (kFromFirstRelease).
constexpr int kQueueVersion = 3;
constexpr int kFirstReleaseVersion = 1;

// OBS writes the rest of a recording that runs at a quit within moments of
// the quit; a file modified much later is something else.
constexpr int64_t kFinishingGraceS = 60;

const char* StateName(RecordingState state) {
  switch (state) {
    case RecordingState::kRecording:
      return "recording";
    case RecordingState::kFinishing:
      return "finishing";
    default:
      return "stopped";
  }
}

// Requires the field to be an integer of at least low. *out is already written when the value
// turns out too low, so a caller must discard it on false; ReadEntry does so by filling a local
// entry.
bool ReadInt(const json& item, const char* name, int64_t low, int64_t* out) {
  auto it = item.find(name);
  if (it == item.end() || !it->is_number_integer()) return false;
  // Unsigned JSON numbers above INT64_MAX read as negative through get<int64_t>.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = it->get<int64_t>();
  return *out >= low;
}

bool ReadUnsigned(const json& item, const char* name, uint64_t* out) {
  auto it = item.find(name);
  if (it == item.end() || !it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

// Sizes cannot be negative, but a modification time before 1970 is, so mtimeNs accepts the whole
// signed range. Device and inode are read unsigned to keep their full 64 bits.
bool ReadIdentity(const json& item, RecordingIdentity* out) {
  return ReadInt(item, "size", 0, &out->size) && ReadInt(item, "mtimeNs", INT64_MIN, &out->mtimeNs) &&
         ReadUnsigned(item, "device", &out->device) && ReadUnsigned(item, "inode", &out->inode);
}

// An absent field succeeds and leaves *out as it was; only a value of another type fails.
bool ReadOptionalText(const json& item, const char* name, std::string* out) {
  auto it = item.find(name);
  if (it == item.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadFile(const json& item, QueuedRecording* r) {
  auto file = item.find("file");
  if (file == item.end() || !file->is_string() || file->get<std::string>().empty()) return false;
  r->file = file->get<std::string>();
  return true;
}

// Reads an entry of version 2 or 3. What must be present depends on the state, so the state is
// settled before the identity and the times are read.
bool ReadEntry(const json& item, QueuedRecording* out) {
  if (!item.is_object()) return false;
  QueuedRecording r;
  auto state = item.find("state");
  if (!ReadFile(item, &r) || state == item.end() || !state->is_string()) return false;
  if (*state == "stopped") {
    r.state = RecordingState::kStopped;
    if (!ReadIdentity(item, &r.identity)) return false;
  } else if (*state == "finishing" || *state == "recording") {
    r.state = *state == "finishing" ? RecordingState::kFinishing : RecordingState::kRecording;
    // Seen or not: all four fields or none.
    if (item.contains("inode") && !ReadIdentity(item, &r.identity)) return false;
  } else {
    return false;
  }
  // A recording still running has no stop time yet; the other two states need one, for the object
  // key or for the check after a quit.
  if (r.state != RecordingState::kRecording && !ReadInt(item, "stoppedAt", 0, &r.stoppedAt)) return false;
  if (item.contains("startedAt") && !ReadInt(item, "startedAt", 0, &r.startedAt)) return false;
  auto live = item.find("live");
  if (live != item.end()) {
    if (!live->is_boolean()) return false;
    r.live = live->get<bool>();
  }
  if (!ReadOptionalText(item, "key", &r.key)) return false;
  *out = std::move(r);
  return true;
}

// {"file": ..., "key": ...}: what the first release knew of a recording.
bool ReadFirstReleaseEntry(const json& item, QueuedRecording* out) {
  if (!item.is_object()) return false;
  QueuedRecording r;
  r.state = RecordingState::kFromFirstRelease;
  if (!ReadFile(item, &r) || !ReadOptionalText(item, "key", &r.key)) return false;
  *out = std::move(r);
  return true;
}

}  // namespace

// A file that is there but cannot be read counts as kChanged, not kGone, so the caller does not
// take it for deleted. An entry that is not kStopped also gives kChanged, since its identity is
// not a finished file's.
FileCheck CheckQueuedFile(const QueuedRecording& recording, std::string* why) {
  RecordingIdentity now;
  bool gone = false;
  if (!ReadRecordingIdentity(recording.file, &now, &gone, why))
    return gone ? FileCheck::kGone : FileCheck::kChanged;
  if (recording.state != RecordingState::kStopped || now != recording.identity) {
    *why = "the file is no longer the recording that was queued (its size, time or identity changed)";
    return FileCheck::kChanged;
  }
  return FileCheck::kSame;
}

bool AdoptUnfinishedRecording(const QueuedRecording& recording, RecordingIdentity* now, std::string* why) {
  bool gone = false;
  RecordingIdentity found;
  if (!ReadRecordingIdentity(recording.file, &found, &gone, why)) return false;
  const RecordingIdentity& seen = recording.identity;
  // Inode 0 means the file was never seen, so there is nothing to compare it with and only the
  // times below can speak for it.
  if (seen.inode != 0) {
    if (!found.SameFile(seen)) {
      *why = "the path names another file than the one OBS was writing";
      return false;
    }
    // Recording only adds to the file, so an equal or larger size fits and a smaller one means it
    // was rewritten.
    if (found.size < seen.size) {
      *why = "the file is shorter than it was while OBS wrote it";
      return false;
    }
  }
  // Whole seconds of the modification time, rounded down, against times
  // kept in whole seconds.
  int64_t modified = found.mtimeNs / 1000000000 - (found.mtimeNs % 1000000000 < 0 ? 1 : 0);
  // Rounding down suits negative times too: -0.5 s divides to 0 with a negative remainder, giving
  // -1. With startedAt 1000, a file modified at 1000.4 s counts as 1000 and passes, while 999.9 s
  // counts as 999 and is refused.
  if (seen.inode == 0 && recording.startedAt > 0 && modified < recording.startedAt) {
    *why = "the file is older than the recording";
    return false;
  }
  // With stoppedAt 1000, a modification at 1060.9 s counts as 1060 and passes; 1061 s is refused.
  // A crash leaves no stop time, so kRecording entries skip this limit.
  if (recording.state == RecordingState::kFinishing && modified > recording.stoppedAt + kFinishingGraceS) {
    *why = "the file was changed after OBS quit";
    return false;
  }
  *now = found;
  return true;
}

// One bad entry fails the whole text, and *out then keeps what it held.
bool ParseUploadQueue(const std::string& text, std::deque<QueuedRecording>* out, std::string* error) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  auto version = doc.find("version");
  // A missing or non-integer version becomes 0, which the range check below refuses like any
  // unknown number.
  int64_t number = version != doc.end() && version->is_number_integer() ? version->get<int64_t>() : 0;
  if (number < kFirstReleaseVersion || number > kQueueVersion) {
    *error = "unknown queue version";
    return false;
  }
  auto list = doc.find("recordings");
  if (list == doc.end() || !list->is_array() || list->size() > kMaxQueueEntries) {
    *error = "\"recordings\" is missing, not a list or too long";
    return false;
  }
  std::deque<QueuedRecording> queue;
  for (const json& item : *list) {
    QueuedRecording r;
    // Versions 2 and 3 share one reader because what 3 added is optional or a further state value,
    // so a version 2 entry passes unchanged.
    bool read = number == kFirstReleaseVersion ? ReadFirstReleaseEntry(item, &r) : ReadEntry(item, &r);
    if (!read) {
      *error = "a queued recording lacks its file, state, stop time or identity";
      return false;
    }
    queue.push_back(std::move(r));
  }
  *out = std::move(queue);
  return true;
}

// Writes the current version whatever version was read. The conditions here mirror ReadEntry: a
// field it demands for a state has to be written for that state, or the next start refuses the
// whole queue.
std::string FormatUploadQueue(const std::deque<QueuedRecording>& queue) {
  json list = json::array();
  for (const QueuedRecording& r : queue) {
    json item = {{"file", r.file}, {"state", StateName(r.state)}};
    if (r.state != RecordingState::kRecording) item["stoppedAt"] = r.stoppedAt;
    if (r.startedAt > 0) item["startedAt"] = r.startedAt;
    // A stopped entry needs its identity to be readable again. For the others, the presence of
    // "inode" tells ReadEntry that the file was seen, so all four fields are left out until then.
    if (r.state == RecordingState::kStopped || r.identity.inode != 0) {
      item["size"] = r.identity.size;
      item["mtimeNs"] = r.identity.mtimeNs;
      item["device"] = r.identity.device;
      item["inode"] = r.identity.inode;
    }
    // False and empty are what the reader assumes for an absent field, so they are not written.
    if (r.live) item["live"] = true;
    if (!r.key.empty()) item["key"] = r.key;
    list.push_back(std::move(item));
  }
  json doc = {{"version", kQueueVersion}, {"recordings", list}};
  // Replacement characters instead of an exception for a path that is not UTF-8.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool LoadUploadQueue(const std::string& path, std::deque<QueuedRecording>* out, std::string* error) {
  std::string text;
  bool missing = false;
  // Only a file that is not there yields an empty queue. Any other read failure returns false and
  // leaves *out alone, so queued recordings are not mistaken for none.
  if (!ReadSmallFile(path, kMaxQueueBytes, &text, &missing, error)) {
    if (!missing) return false;
    out->clear();
    return true;
  }
  if (!ParseUploadQueue(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool SaveUploadQueue(const std::string& path, const std::deque<QueuedRecording>& queue, std::string* error) {
  return ReplaceOwnerOnlyFile(path, FormatUploadQueue(queue), error);
}

}  // namespace orvobs
