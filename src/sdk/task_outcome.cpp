/*
 * Sorts the end of a transfer into a result code by the error's text, and copies a client error
 * field by field into a record.
 */
#include "sdk/task_outcome.h"

namespace orv {
namespace sdk {
namespace {

const char* const kCredentialMessages[] = {
    "The security token you provided has expired.",
    "The OSS Access Key Id you provided does not exist in our records.",
    "The security token you provided is invalid.",
};

}  // namespace

bool IsCredentialMessage(const std::string& message) {
  for (const char* known : kCredentialMessages) {
    // Equality covers the whole string, so a message with extra text or without its full stop
    // counts as an ordinary failure.
    if (message == known) return true;
  }
  return false;
}

int32_t ResultOf(bool success, const std::string& errorMessage) {
  if (success) return ORV_RESULT_OK;
  return IsCredentialMessage(errorMessage) ? ORV_RESULT_CREDENTIALS_REJECTED : ORV_RESULT_FAILED;
}

OrvOssErrorRecord ErrorRecordOf(const AlibabaCloud::OSS::OssError& error) {
  OrvOssErrorRecord record;
  record.code = error.Code();
  record.message = error.Message();
  record.requestId = error.RequestId();
  record.hostId = error.HostId();
  return record;
}

}  // namespace sdk
}  // namespace orv
