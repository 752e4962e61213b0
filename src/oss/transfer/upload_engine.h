#pragma once

#include "oss/OssClientImpl.h"
#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

// The resumable upload behind OssClient::ResumableUploadObject.
PutObjectOutcome RunResumableUpload(OssClientImpl& client, const UploadObjectRequest& request);

}  // namespace OSS
}  // namespace AlibabaCloud
