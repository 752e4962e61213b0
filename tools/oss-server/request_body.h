// Request bodies: the header checks before one is read, streaming a large
// one into a temp file through its digests (with the drop and throttle
// faults), reading a small XML one, and the verdict on what arrived.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "call.h"
#include "file_util.h"

namespace orvserver {

inline constexpr uint64_t kMaxPutSize = 5ULL << 30;
inline constexpr size_t kMaxXmlBody = 4 << 20;

// What arrived of a streamed body. A dropped connection leaves `dropped`
// true and no answer to give.
struct BodyResult {
  uint64_t size = 0;
  std::string md5Raw;
  uint64_t crc64 = 0;
  bool dropped = false;
  bool readFailed = false;
  bool writeFailed = false;
};

// Content-Length or chunked present, and the length within `limit`.
std::optional<OssError> checkBodyHeaders(const httplib::Request& req, uint64_t limit);
BodyResult receiveBody(Call& call, TempFile& file);
// A body of at most kMaxXmlBody bytes; false if larger or cut short.
bool readSmallBody(Call& call, std::string* out);
// Answers after the body was read: a body that did not fully arrive or could
// not be stored, then what the client claimed about it, then an error answer
// planted for this request. `what` names the thing stored ("object", "part")
// in the storage failure message.
std::optional<OssError> verifyBody(const Call& call, const BodyResult& body, const char* what);
// x-oss-meta-* headers, names in lower case.
std::map<std::string, std::string> userMetaOf(const httplib::Request& req);

}  // namespace orvserver
