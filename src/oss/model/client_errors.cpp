#include "oss/model/client_errors.h"

namespace AlibabaCloud {
namespace OSS {

OssError FileError(const std::string& operation, const std::string& path,
                   const orv::platform::IoStatus& status) {
  // The text depends on the status alone, so the system's own service gives
  // it even for a status that a test double made up.
  return OssError(kFileErrorCode, "cannot " + operation + " " + path + ": " +
                                      orv::platform::FileService::Default().ErrorText(status));
}

}  // namespace OSS
}  // namespace AlibabaCloud
