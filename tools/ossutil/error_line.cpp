/*
 * Builds the line for a failed upload: the code's prefix separates service errors from client
 * ones, and message text then sorts the client ones.
 */
#include "error_line.h"

#include <string>

#include "tool/secret_filter.h"

namespace orv {
namespace ossutil {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string ErrorLine(const AlibabaCloud::OSS::OssError& error, const std::string& secret,
                      const std::string& token) {
  const std::string& code = error.Code();
  const std::string& message = error.Message();
  std::string line;
  // The prefix is 12 characters; a shorter or empty code compares unequal and takes the service
  // form.
  if (code.compare(0, 12, "ClientError:") != 0) {
    line = "Error: oss: service returned error: ErrorCode=" + code + ", ErrorMessage=" + message +
           ", RequestId=" + error.RequestId();
  } else if (Contains(message, "Connection timed out") || Contains(message, "Connection timeout") ||
             Contains(message, "connect() timed out")) {
    line = "Error: oss: ConnectionTimeoutError: " + message;
  } else if (Contains(message, "timed out") || Contains(message, "too slow")) {
    // The connection texts must be tested first: "Connection timed out" also contains "timed out"
    // and would land here.
    line = "Error: oss: RequestTimeout: " + message;
  } else {
    line = "Error: oss: client error: " + code + ", " + message;
  }
  // Masking the joined line covers the code, message and request ID together.
  return orv::tool::SecretFilter::MaskWhole(line, {secret, token});
}

}  // namespace ossutil
}  // namespace orv
