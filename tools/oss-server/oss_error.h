// The error answer of one request: HTTP status, OSS code and message, and
// the optional extra elements some codes carry in the XML body.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace orvserver {

struct OssError {
  int status = 0;
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> extras;

  bool ok() const { return status == 0; }
};

inline OssError ossError(int status, std::string code, std::string message) {
  return OssError{status, std::move(code), std::move(message), {}};
}

// A refusal of a symbolic link found under the server's root.
inline OssError linkRefused() {
  return ossError(403, "AccessDenied",
                  "A symbolic link was found where the server keeps this data; the server does not follow "
                  "links under its root.");
}

// A failed store or read: a refused link (errno ELOOP) says so, anything
// else is the server's own fault.
inline OssError storeFailure(const char* message) {
  return errno == ELOOP ? linkRefused() : ossError(500, "InternalError", message);
}

// The published texts, in one place so every path returns the same words.
namespace msg {
inline constexpr const char* kNoSuchBucket = "The specified bucket does not exist.";
inline constexpr const char* kNoSuchKey = "The specified key does not exist.";
inline constexpr const char* kNoSuchUpload =
    "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted "
    "or "
    "completed.";
inline constexpr const char* kInvalidPart =
    "One or more of the specified parts could not be found or the specified entity tag might not have "
    "matched "
    "the part's entity tag.";
inline constexpr const char* kInvalidPartOrder = "The list of parts was not in ascending order.";
inline constexpr const char* kPartNumberRange =
    "Part number must be an integer between 1 and 10000, inclusive.";
inline constexpr const char* kEntityTooSmall = "Your proposed upload smaller than the minimum allowed size.";
inline constexpr const char* kMalformedXml =
    "The XML you provided was not well-formed or did not validate against our published schema.";
inline constexpr const char* kInvalidAccessKeyId =
    "The OSS Access Key Id you provided does not exist in our records.";
inline constexpr const char* kInvalidSecurityToken = "The security token you provided is invalid.";
inline constexpr const char* kSecurityTokenExpired = "The security token you provided has expired.";
inline constexpr const char* kSignatureDoesNotMatch =
    "The request signature we calculated does not match the signature you provided. Check your key and "
    "signing "
    "method.";
inline constexpr const char* kTimeTooSkewed =
    "The difference between the request time and the current time is too large.";
inline constexpr const char* kInvalidRange = "The requested range cannot be satisfied.";
inline constexpr const char* kInvalidDigest = "The Content-MD5 you specified was invalid.";
inline constexpr const char* kInvalidCrc =
    "The x-oss-hash-crc64ecma you specified does not match what we calculated.";
}  // namespace msg

}  // namespace orvserver
