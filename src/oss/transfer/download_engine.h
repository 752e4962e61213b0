#pragma once

#include "oss/OssClientImpl.h"
#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

// The resumable download behind OssClient::ResumableDownloadObject.
GetObjectOutcome RunResumableDownload(OssClientImpl& client, const DownloadObjectRequest& request);

// Name of the temporary file a download of target writes into.
std::string DownloadTempPath(const std::string& target);

}  // namespace OSS
}  // namespace AlibabaCloud
