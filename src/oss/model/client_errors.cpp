#include "oss/model/client_errors.h"

#include <cstring>

namespace AlibabaCloud {
namespace OSS {

OssError FileError(const std::string& operation, const std::string& path, int errorNumber) {
  char buffer[256];
  // The GNU strerror_r returns its text (possibly a static string), not an int.
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  return OssError(kFileErrorCode, "cannot " + operation + " " + path + ": " + text);
}

}  // namespace OSS
}  // namespace AlibabaCloud
