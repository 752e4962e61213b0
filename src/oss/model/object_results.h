#pragma once

// What the service's answers to the object and multipart calls carry, as
// plain values: the attempts below produce them, the whole operations and
// the engines above use them.

#include <cstdint>
#include <string>

namespace AlibabaCloud {
namespace OSS {

struct RequestResult {
  std::string requestId;
};

struct ObjectMetadata {
  uint64_t contentLength = 0;
  std::string eTag;  // without quotes
  std::string lastModified;
  std::string contentType;
  bool hasCrc64 = false;
  uint64_t crc64 = 0;
  std::string requestId;
};

// Inclusive byte range [first, last]; unset = the whole object.
struct ByteRange {
  bool set = false;
  uint64_t first = 0;
  uint64_t last = 0;
  static ByteRange Of(uint64_t first, uint64_t last) { return ByteRange{true, first, last}; }
};

struct InitiateMultipartUploadResult {
  std::string uploadId;
  std::string requestId;
};

struct UploadPartResult {
  std::string eTag;  // without quotes
  bool hasCrc64 = false;
  uint64_t crc64 = 0;
  std::string requestId;
};

struct CompleteMultipartUploadResult {
  std::string eTag;
  bool hasCrc64 = false;
  uint64_t crc64 = 0;
  std::string requestId;
};

}  // namespace OSS
}  // namespace AlibabaCloud
