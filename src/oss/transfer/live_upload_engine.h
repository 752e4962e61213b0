#pragma once

#include "oss/OssClientImpl.h"
#include "oss/LiveUpload.h"

namespace AlibabaCloud {
namespace OSS {

// The live upload behind LiveUploadObject.
PutObjectOutcome RunLiveUpload(OssClientImpl& client, const LiveUploadRequest& request,
                               LiveUploadControl& control, LiveUploadStats* stats);

}  // namespace OSS
}  // namespace AlibabaCloud
