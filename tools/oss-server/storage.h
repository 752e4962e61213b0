// Buckets are folders under the root; each object is one file whose name is
// the key escaped into a single path segment, so no key can name a path
// outside its bucket. Metadata lives beside it in <bucket>/.meta/, temp files
// in <bucket>/.tmp/; a leading dot never starts an escaped key.
//
// An object finished from a multipart upload keeps its bytes where they
// arrived: the upload's folder moves to <bucket>/.parts/<uploadId>/ and the
// object's own file is a short stub naming it, so Complete copies nothing.
// Reads see the parts as one run of bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_util.h"
#include "rooted_dir.h"

namespace orvserver {

struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  std::string etag;  // quoted, as sent in the ETag header
  uint64_t crc64 = 0;
  std::string contentType;
  std::string contentMd5;  // Base64; only for objects written whole
  std::string objectType = "Normal";
  std::time_t lastModified = 0;
  std::map<std::string, std::string> userMeta;  // x-oss-meta-* (lower-case names)
  // For an object kept as its parts: the folder under the bucket holding
  // them, and their numbers and sizes in object order. Empty otherwise.
  std::string partsDir;
  std::vector<std::pair<int, uint64_t>> parts;
};

// An object opened for reading. It stays readable even if the key is
// overwritten or deleted meanwhile, so a reader always sees one whole version.
class OpenObject {
 public:
  ObjectMeta meta;

  // Up to size bytes at offset, fewer where a part ends; 0 at the end, -1 on
  // an error.
  ssize_t readAt(char* data, size_t size, uint64_t offset);

 private:
  friend class Storage;
  UniqueFd fd_;                 // the object's file, or the folder of its parts
  std::shared_ptr<void> pin_;   // keeps that folder in place while this reads
  std::vector<uint64_t> ends_;  // where each part ends in the object
  size_t openPart_ = SIZE_MAX;
  UniqueFd partFd_;
};

class Storage {
 public:
  explicit Storage(std::string root, bool syncWrites = false);

  // Creates the root and the given buckets and clears what a killed run
  // left behind. False with a reason otherwise.
  bool init(const std::vector<std::string>& buckets, std::string* error);
  // One more bucket while serving (errno kept on failure).
  bool createBucket(const std::string& bucket) { return validBucketName(bucket) && dir_.mkdir(bucket); }

  static bool validBucketName(const std::string& name);
  // Empty when the key is acceptable, else the reason (for InvalidObjectName).
  static std::string keyProblem(const std::string& key);
  // One path segment made of [A-Za-z0-9._-] and %XX escapes; long keys become a digest.
  static std::string encodeKey(const std::string& key);

  // False for a missing bucket, and for a bucket folder that is a link
  // (errno ELOOP then).
  bool bucketExists(const std::string& bucket) const;
  const std::string& root() const { return dir_.path(); }
  const RootedDir& dir() const { return dir_; }
  // A temp file in the bucket's temp folder, for an object being received.
  TempFile createTemp(const std::string& bucket) const { return dir_.createTemp(tempDir(bucket)); }

  // Moves a finished temp file into place as the object with this metadata.
  bool commit(const std::string& bucket, TempFile& file, const ObjectMeta& meta);
  // Makes the folder partsFrom (relative to the root, holding N.part for
  // every part meta lists) the object with this metadata, without copying.
  bool commitParts(const std::string& bucket, const std::string& partsFrom, ObjectMeta meta);
  // False when there is no such object, errno ELOOP when it is a link.
  bool open(const std::string& bucket, const std::string& key, OpenObject* out);
  bool exists(const std::string& bucket, const std::string& key);
  // True if something was removed; a missing object is not an error.
  bool remove(const std::string& bucket, const std::string& key);

  // Folders under the root with a valid bucket name, sorted.
  std::vector<std::string> listBuckets() const;
  // Every key in the bucket, sorted bytewise.
  std::vector<std::string> listKeys(const std::string& bucket);
  static bool decodeName(const std::string& name, std::string* key);

  bool syncWrites() const { return syncWrites_; }

 private:
  std::string tempDir(const std::string& bucket) const { return bucket + "/.tmp"; }
  std::string objectPath(const std::string& bucket, const std::string& key) const;
  std::string metaPath(const std::string& bucket, const std::string& key) const;
  std::mutex& lockFor(const std::string& bucket, const std::string& key);
  // The metadata of the version in place, if it is valid; under lockFor.
  bool currentMeta(const std::string& bucket, const std::string& key, int fd, ObjectMeta* meta);
  // After a version kept as parts was replaced: its folder goes once no reader holds it.
  void retire(const std::string& bucket, const ObjectMeta& old);
  std::shared_ptr<void> pin(const std::string& partsDir);
  void sweepUnusedParts(const std::string& bucket);

  RootedDir dir_;
  bool syncWrites_;
  // Striped locks pair an object file with its metadata file across renames.
  static constexpr size_t kLockStripes = 64;
  std::mutex locks_[kLockStripes];
  std::mutex pinsMutex_;
  std::map<std::string, int> pins_;  // parts folders being read, by path; guarded by pinsMutex_
  std::set<std::string> retired_;    // of those, the ones to remove after the last read; same guard
};

std::string metaToJson(const ObjectMeta& meta);
bool metaFromJson(const std::string& text, ObjectMeta* meta);

}  // namespace orvserver
