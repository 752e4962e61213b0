#include "upload_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "owner_only_file.h"

namespace orvobs {
namespace {

using nlohmann::json;

// Version 1 kept no identity of the files; its entries could name any file,
// so it is not read.
constexpr int kQueueVersion = 2;

const char* StateName(RecordingState state) {
  return state == RecordingState::kFinishing ? "finishing" : "stopped";
}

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

bool ReadEntry(const json& item, QueuedRecording* out) {
  if (!item.is_object()) return false;
  auto file = item.find("file");
  auto state = item.find("state");
  if (file == item.end() || !file->is_string() || file->get<std::string>().empty()) return false;
  if (state == item.end() || !state->is_string()) return false;
  QueuedRecording r;
  r.file = file->get<std::string>();
  if (*state == "stopped") {
    r.state = RecordingState::kStopped;
    if (!ReadInt(item, "size", 0, &r.identity.size) ||
        !ReadInt(item, "mtimeNs", INT64_MIN, &r.identity.mtimeNs) ||
        !ReadUnsigned(item, "device", &r.identity.device) || !ReadUnsigned(item, "inode", &r.identity.inode))
      return false;
  } else if (*state == "finishing") {
    r.state = RecordingState::kFinishing;
  } else {
    return false;
  }
  if (!ReadInt(item, "stoppedAt", 0, &r.stoppedAt)) return false;
  auto key = item.find("key");
  if (key != item.end()) {
    if (!key->is_string()) return false;
    r.key = key->get<std::string>();
  }
  *out = std::move(r);
  return true;
}

}  // namespace

bool ReadRecordingIdentity(const std::string& path, RecordingIdentity* out, bool* gone, std::string* error) {
  *gone = false;
  struct stat st;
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
  out->size = st.st_size;
  out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  return true;
}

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

bool ParseUploadQueue(const std::string& text, std::deque<QueuedRecording>* out, std::string* error) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kQueueVersion) {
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
    if (!ReadEntry(item, &r)) {
      *error = "a queued recording lacks its file, state, stop time or identity";
      return false;
    }
    queue.push_back(std::move(r));
  }
  *out = std::move(queue);
  return true;
}

std::string FormatUploadQueue(const std::deque<QueuedRecording>& queue) {
  json list = json::array();
  for (const QueuedRecording& r : queue) {
    json item = {{"file", r.file}, {"state", StateName(r.state)}, {"stoppedAt", r.stoppedAt}};
    if (r.state == RecordingState::kStopped) {
      item["size"] = r.identity.size;
      item["mtimeNs"] = r.identity.mtimeNs;
      item["device"] = r.identity.device;
      item["inode"] = r.identity.inode;
    }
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
