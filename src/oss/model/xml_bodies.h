#pragma once

// The XML bodies the layer reads and writes.

#include <cstdint>
#include <string>
#include <vector>

#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

// <Error><Code/><Message/><RequestId/><HostId/></Error>; false when the body
// is not such a document.
bool ParseErrorBody(const std::string& body, OssError* error);

// <InitiateMultipartUploadResult><UploadId/>...
bool ParseInitiateMultipartUpload(const std::string& body, std::string* uploadId);

// Part numbers run from 1 to this.
constexpr int kMaxPartNumber = 10000;

struct ListedPart {
  int partNumber = 0;
  uint64_t size = 0;
  std::string eTag;  // without quotes
};

struct ListPartsPage {
  std::vector<ListedPart> parts;
  bool truncated = false;
  int nextPartNumberMarker = 0;  // 1..kMaxPartNumber when truncated
  std::string requestId;
};

bool ParseListParts(const std::string& body, ListPartsPage* page);

struct ListedUpload {
  std::string key;
  std::string uploadId;
  std::string initiated;  // as the service wrote it (ISO 8601)
};

struct ListUploadsPage {
  std::vector<ListedUpload> uploads;
  bool truncated = false;
  std::string nextKeyMarker;  // set when truncated
  std::string nextUploadIdMarker;
  std::string requestId;
};

// <ListMultipartUploadsResult>; every upload needs a key and an upload id.
bool ParseListMultipartUploads(const std::string& body, ListUploadsPage* page);

struct CompletedPart {
  int partNumber = 0;
  std::string eTag;  // without quotes
};

// Parts must already be in ascending order; ETags are sent quoted.
std::string BuildCompleteMultipartUploadBody(const std::vector<CompletedPart>& parts);

// <CompleteMultipartUploadResult><ETag/>...; eTag may be absent.
bool ParseCompleteMultipartUpload(const std::string& body, std::string* eTag);

// ETag without surrounding quotes, for comparison (case-insensitive elsewhere).
std::string StripQuotes(const std::string& eTag);
bool SameETag(const std::string& a, const std::string& b);

}  // namespace OSS
}  // namespace AlibabaCloud
