/*
 * Turns an error kind into fixed text, for failures that have no system number to look up.
 */
#include "platform/file_service.h"

namespace orv {
namespace platform {

const char* IoErrorKindText(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNone:
      return "no error";
    case IoErrorKind::kNotFound:
      return "No such file or directory";
    case IoErrorKind::kAlreadyExists:
      return "File exists";
    case IoErrorKind::kNoSpace:
      return "No space left on device";
    case IoErrorKind::kNotRegularFile:
      return "not a regular file";
    case IoErrorKind::kAccessDenied:
      return "Permission denied";
    case IoErrorKind::kShortRead:
      return "the file is shorter than expected";
    case IoErrorKind::kOther:
      // Leaves the switch so that kOther, and a value outside the enum, both reach the general
      // text below.
      break;
  }
  return "input/output error";
}

}  // namespace platform
}  // namespace orv
