#pragma once

#include <string>

#include "oss/OssClient.h"

namespace orv {
namespace ossutil {

// The one line the tool prints for a failed upload. It names the service's
// error code (e.g. "ErrorCode=InvalidAccessKeyId"), since the tool upload
// task classifies a failed run by the error names in its output; the
// layer's own timeouts are named like the service's: a connection that could
// not be made in time as "ConnectionTimeoutError", a stalled exchange as
// "RequestTimeout". The secret and the token never appear in it (where they
// are long enough to be masked at all: tool/secret_filter.h).
std::string ErrorLine(const AlibabaCloud::OSS::OssError& error, const std::string& secret,
                      const std::string& token);

}  // namespace ossutil
}  // namespace orv
