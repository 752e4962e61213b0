// Multipart uploads in progress, kept under <root>/.uploads/<uploadId>/ so
// they are never visible as objects and survive a server restart.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_util.h"
#include "oss_error.h"
#include "storage.h"

namespace orvserver {

struct UploadInfo {
  std::string uploadId;
  std::string bucket;
  std::string key;
  std::string contentType;
  std::map<std::string, std::string> userMeta;
  std::time_t initiated = 0;
};

struct PartInfo {
  int partNumber = 0;
  uint64_t size = 0;
  std::string etag;  // quoted upper-case MD5
  uint64_t crc64 = 0;
  std::time_t lastModified = 0;
};

struct CompletePart {
  int partNumber = 0;
  std::string etag;
};

inline constexpr uint64_t kMinPartSize = 102400;
inline constexpr int kMaxPartNumber = 10000;

class MultipartStore {
 public:
  explicit MultipartStore(Storage& storage);

  bool init(std::string* error);
  // New upload id for (bucket, key).
  OssError initiate(UploadInfo info, std::string* uploadId);
  // Finds the upload and checks it belongs to (bucket, key).
  OssError find(const std::string& bucket, const std::string& key, const std::string& uploadId,
                UploadInfo* out);
  // Temp file in the upload's folder for a part body.
  TempFile partTempFile(const std::string& uploadId);
  // Moves a received part into place, replacing an earlier one with the same number.
  OssError commitPart(const std::string& uploadId, TempFile& file, const PartInfo& part);
  OssError listParts(const std::string& uploadId, std::vector<PartInfo>* parts);
  OssError abort(const std::string& bucket, const std::string& key, const std::string& uploadId);
  // Checks the list, assembles the parts into the object and removes the upload.
  OssError complete(const std::string& bucket, const std::string& key, const std::string& uploadId,
                    const std::vector<CompletePart>& list, ObjectMeta* result);
  std::vector<UploadInfo> listUploads(const std::string& bucket);

  static bool validUploadId(const std::string& id);

 private:
  std::string dirFor(const std::string& uploadId) const { return std::string(kUploadsDir) + "/" + uploadId; }
  static constexpr const char* kUploadsDir = ".uploads";
  std::shared_ptr<std::mutex> lockFor(const std::string& uploadId);
  bool readInfo(const std::string& uploadId, UploadInfo* out);

  Storage& storage_;
  const RootedDir& dir_;
  std::mutex locksMutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // guarded by locksMutex_
};

}  // namespace orvserver
