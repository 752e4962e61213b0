#pragma once

#include <cstdint>
#include <string>

#include "orvmediaupload/OrvOssSDKUpload.h"
#include "oss/OssClient.h"

namespace orv {
namespace sdk {

// True when the service rejected the credentials: the message is, exactly
// and in full, the service's text for an expired token, an unknown access
// key id or an invalid token.
bool IsCredentialMessage(const std::string& message);

// 0 for success, -5 for a credential rejection, -4 for every other failure.
int32_t ResultOf(bool success, const std::string& errorMessage);

OrvOssErrorRecord ErrorRecordOf(const AlibabaCloud::OSS::OssError& error);

}  // namespace sdk
}  // namespace orv
