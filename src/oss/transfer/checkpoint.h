#pragma once

// Checkpoint files of resumable transfers, one per (bucket, key, local file):
// a JSON document on one line, carrying a digest of its own content and the
// parts finished when it was written, then one record line per part finished
// since, sealed with a digest of the record and of that document. So a
// finished part costs one short append, however many parts there are.
// Anything that fails to parse, fails a digest or has the wrong version
// reads as "no checkpoint" and the engines start over; only a last record
// cut short (an append that never finished) reads as that part not done.

#include <cstdint>
#include <string>
#include <vector>

#include "oss/OssClient.h"
#include "platform/file_identity.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

inline constexpr int kCheckpointVersion = 1;

struct UploadCheckpoint {
  struct Part {
    uint64_t number = 0;  // 1-based
    uint64_t size = 0;
    std::string eTag;  // without quotes
    uint64_t crc64 = 0;
    bool hasCrc64 = false;  // false when the run that sent it kept no CRC
  };
  std::string bucket;
  std::string key;
  std::string filePath;  // absolute
  orv::platform::FileIdentity file;
  std::string uploadId;
  uint64_t partSize = 0;
  std::vector<Part> parts;  // finished parts, any order
  // Kept by a live upload: partSize is the base of a GrowingPartLayout, the
  // file's size and time are those of the moment the document was written,
  // and a later record of a part number replaces an earlier one.
  bool live = false;
};

struct DownloadCheckpoint {
  struct Part {
    uint64_t index = 0;  // 0-based
    uint64_t crc64 = 0;
    bool hasCrc64 = false;  // always written; a part read without one is fetched again
  };
  std::string bucket;
  std::string key;
  std::string targetPath;  // absolute
  uint64_t objectSize = 0;
  std::string eTag;
  std::string lastModified;
  uint64_t partSize = 0;
  uint64_t tempFileId = 0;  // the temporary file the finished parts are in
  uint64_t tempDeviceId = 0;
  std::vector<Part> parts;
};

// <dir>/<hex of SHA-256(kind, bucket, key, path)>.<kind>.ckpt
std::string CheckpointPathFor(const std::string& directory, const std::string& kind,
                              const std::string& bucket, const std::string& key,
                              const std::string& absoluteLocalPath);

// The document, with its end of line: a whole checkpoint file by itself.
std::string SerializeCheckpoint(const UploadCheckpoint& checkpoint);
std::string SerializeCheckpoint(const DownloadCheckpoint& checkpoint);
// What binds records to the document they follow; computed once per document.
std::string RecordKeyOf(const std::string& document);
// One record line, to append after the document whose key is recordKey.
std::string SerializePartRecord(const std::string& recordKey, const UploadCheckpoint::Part& part);
std::string SerializePartRecord(const std::string& recordKey, const DownloadCheckpoint::Part& part);
// The document's parts and then the records' parts, in file order. False
// (with *why) for damaged text, a wrong digest or version, or bad fields.
bool ParseCheckpoint(const std::string& text, UploadCheckpoint* checkpoint, std::string* why);
bool ParseCheckpoint(const std::string& text, DownloadCheckpoint* checkpoint, std::string* why);

// Writes content to path through a temporary file beside it, synced, then
// renamed over path: a crash leaves either the old or the new checkpoint,
// never a torn one.
bool WriteFileAtomically(orv::platform::FileService& files, const std::string& path,
                         const std::string& content, OssError* error);
// Small files only (checkpoints); false if missing, unreadable or > 64 MiB.
bool ReadWholeFile(orv::platform::FileService& files, const std::string& path, std::string* content);
void RemoveFileQuietly(orv::platform::FileService& files, const std::string& path);

}  // namespace OSS
}  // namespace AlibabaCloud
