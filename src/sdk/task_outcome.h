#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "orvmediaupload/OrvOssSDKUpload.h"
#include "oss/OssClient.h"
#include "sdk/unexpected_failure.h"

namespace orv {
namespace sdk {

// True when the service rejected the credentials: the message is, exactly
// and in full, the service's text for an expired token, an unknown access
// key id or an invalid token.
bool IsCredentialMessage(const std::string& message);

// 0 for success, -5 for a credential rejection, -4 for every other failure.
int32_t ResultOf(bool success, const std::string& errorMessage);

OrvOssErrorRecord ErrorRecordOf(const AlibabaCloud::OSS::OssError& error);

// The outcome of the client layer's blocking transfer, whatever happens in
// it: an exception other than running out of memory becomes a failed
// outcome (see unexpected_failure.h). The layer has tidied up by then: what
// a checkpoint can resume stays, as after a crash, and the rest is gone (an
// upload no checkpoint names aborted, its temporary file removed).
template <typename Outcome, typename Transfer>
Outcome OutcomeOfTransfer(const std::string& what, Transfer&& transfer) {
  try {
    return transfer();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return Outcome(AlibabaCloud::OSS::OssError(kUnexpectedFailureCode, UnexpectedFailureMessage(what)));
  }
}

}  // namespace sdk
}  // namespace orv
