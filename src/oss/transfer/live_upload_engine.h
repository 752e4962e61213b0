#pragma once

#include "oss/LiveUpload.h"

namespace AlibabaCloud {
namespace OSS {

// The live upload behind LiveUploadObject.
PutObjectOutcome RunLiveUpload(const OssClient& client, const LiveUploadRequest& request,
                               LiveUploadControl& control, LiveUploadStats* stats);

}  // namespace OSS
}  // namespace AlibabaCloud
