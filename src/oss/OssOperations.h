#pragma once

// Whole operations with retries (HeadObject, PutObject, ListParts...) for callers outside the engines.
//
// The plain object operations of the client layer, each one whole request
// with retries of transport failures and 5xx answers, for callers outside the
// engines: tests and tools. The engines themselves call the attempts of
// object_calls.h on the implementation, so that they decide per part what a
// retry restarts.

#include <cstdint>
#include <string>
#include <vector>

#include "oss/OssClient.h"
#include "oss/model/object_results.h"
#include "oss/model/xml_bodies.h"

namespace AlibabaCloud {
namespace OSS {

using RequestOutcome = Outcome<RequestResult>;

using HeadObjectOutcome = Outcome<ObjectMetadata>;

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

using InitiateMultipartUploadOutcome = Outcome<InitiateMultipartUploadResult>;
InitiateMultipartUploadOutcome InitiateMultipartUpload(const OssClient& client, const std::string& bucket,
                                                       const std::string& key,
                                                       const std::string& contentType);

using UploadPartOutcome = Outcome<UploadPartResult>;
UploadPartOutcome UploadPartFromBuffer(const OssClient& client, const std::string& bucket,
                                       const std::string& key, const std::string& uploadId, int partNumber,
                                       const std::string& data);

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
