#pragma once

// Whole operations with retries (HeadObject, PutObject, ListParts...) for callers outside the engines.
//
// The plain object operations of the client layer, each one whole request
// with retries of transport failures and 5xx answers, for callers outside the
// engines: tests, and the upload engine's listing of a resumed upload's parts.
// The engines themselves call the single attempts of object_calls.h, so that
// they decide per part what a retry restarts.

#include <cstdint>
#include <string>
#include <vector>

#include "oss/OssClient.h"
#include "oss/model/xml_bodies.h"

namespace AlibabaCloud {
namespace OSS {

struct RequestResult {
  std::string requestId;
};
using RequestOutcome = Outcome<RequestResult>;

struct ObjectMetadata {
  uint64_t contentLength = 0;
  std::string eTag;  // without quotes
  std::string lastModified;
  std::string contentType;
  bool hasCrc64 = false;
  uint64_t crc64 = 0;
  std::string requestId;
};
using HeadObjectOutcome = Outcome<ObjectMetadata>;

// Inclusive byte range [first, last]; unset = the whole object.
struct ByteRange {
  bool set = false;
  uint64_t first = 0;
  uint64_t last = 0;
  static ByteRange Of(uint64_t first, uint64_t last) { return ByteRange{true, first, last}; }
};

struct PutObjectOptions {
  std::string contentType;  // empty: from the file name's extension (or octet-stream)
  TransferProgress progress;
};

PutObjectOutcome PutObjectFromBuffer(const OssClient& client, const std::string& bucket,
                                     const std::string& key, const std::string& data,
                                     const PutObjectOptions& options = {});

// Writes the object (or range) into filePath starting at fileOffset; the file
// is created if missing and never truncated. A link at filePath is refused.
GetObjectOutcome GetObjectToFile(const OssClient& client, const std::string& bucket, const std::string& key,
                                 const std::string& filePath, uint64_t fileOffset,
                                 const ByteRange& range = {}, const TransferProgress& progress = {});
GetObjectOutcome GetObjectToBuffer(const OssClient& client, const std::string& bucket, const std::string& key,
                                   std::string* data, const ByteRange& range = {});

HeadObjectOutcome HeadObject(const OssClient& client, const std::string& bucket, const std::string& key);
RequestOutcome DeleteObject(const OssClient& client, const std::string& bucket, const std::string& key);

struct InitiateMultipartUploadResult {
  std::string uploadId;
  std::string requestId;
};
using InitiateMultipartUploadOutcome = Outcome<InitiateMultipartUploadResult>;
InitiateMultipartUploadOutcome InitiateMultipartUpload(const OssClient& client, const std::string& bucket,
                                                       const std::string& key,
                                                       const std::string& contentType);

struct UploadPartResult {
  std::string eTag;  // without quotes
  bool hasCrc64 = false;
  uint64_t crc64 = 0;
  std::string requestId;
};
using UploadPartOutcome = Outcome<UploadPartResult>;
UploadPartOutcome UploadPartFromBuffer(const OssClient& client, const std::string& bucket,
                                       const std::string& key, const std::string& uploadId, int partNumber,
                                       const std::string& data);

struct CompleteMultipartUploadResult {
  std::string eTag;
  bool hasCrc64 = false;
  uint64_t crc64 = 0;
  std::string requestId;
};
using CompleteMultipartUploadOutcome = Outcome<CompleteMultipartUploadResult>;
// parts in any order; they are sent ascending.
CompleteMultipartUploadOutcome CompleteMultipartUpload(const OssClient& client, const std::string& bucket,
                                                       const std::string& key, const std::string& uploadId,
                                                       std::vector<CompletedPart> parts);
RequestOutcome AbortMultipartUpload(const OssClient& client, const std::string& bucket,
                                    const std::string& key, const std::string& uploadId);

using ListPartsOutcome = Outcome<std::vector<ListedPart>>;
// Every part of the upload, following the service's pages.
ListPartsOutcome ListParts(const OssClient& client, const std::string& bucket, const std::string& key,
                           const std::string& uploadId);

// Most unfinished uploads one listing keeps; past it the listing fails
// rather than grow without bound (a narrower prefix lists the rest).
constexpr size_t kMaxListedUploads = 100000;
using ListMultipartUploadsOutcome = Outcome<std::vector<ListedUpload>>;
// The bucket's unfinished multipart uploads whose keys start with prefix
// (empty: all), by key and then upload id, following the service's pages.
ListMultipartUploadsOutcome ListMultipartUploads(const OssClient& client, const std::string& bucket,
                                                 const std::string& prefix);

}  // namespace OSS
}  // namespace AlibabaCloud
