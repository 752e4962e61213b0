#pragma once

#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

// The resumable upload behind OssClient::ResumableUploadObject.
PutObjectOutcome RunResumableUpload(const OssClient& client, const UploadObjectRequest& request);

}  // namespace OSS
}  // namespace AlibabaCloud
