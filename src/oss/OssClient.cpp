// Public face of the client layer: the client, its configuration, requests, results and errors.

#include "oss/OssClient.h"

#include "oss/OssClientImpl.h"
#include "oss/transfer/download_engine.h"
#include "oss/transfer/upload_engine.h"

namespace AlibabaCloud {
namespace OSS {

RateLimiter::~RateLimiter() = default;

// By the rule in the header, these values give an 8388608-byte request 10 + 30 + 8388608 / 4096 =
// 2088 seconds to end, or longer under a low speed limit.
ClientConfiguration::ClientConfiguration()
    : scheme("https"),
      enableCrc64(true),
      verifySSL(true),
      connectTimeoutMs(10000),
      requestTimeoutMs(30000),
      minAverageBytesPerSecond(4096),
      maxErrorRetry(3),
      proxyPort(0) {}

// Part size, thread count and progress keep their in-class defaults until the setters are called:
// 8 MiB, 3 and no handler.
UploadObjectRequest::UploadObjectRequest(std::string bucket, std::string key, std::string filePath,
                                         std::string checkpointDir)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      filePath_(std::move(filePath)),
      checkpointDir_(std::move(checkpointDir)) {}

DownloadObjectRequest::DownloadObjectRequest(std::string bucket, std::string key,
                                             std::string downloadFilePath, std::string checkpointDir)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      downloadFilePath_(std::move(downloadFilePath)),
      checkpointDir_(std::move(checkpointDir)) {}

// Without a security token the implementation is given an empty string in its place.
OssClient::OssClient(const std::string& endpoint, const std::string& accessKeyId,
                     const std::string& accessKeySecret, const ClientConfiguration& configuration)
    : impl_(new OssClientImpl(endpoint, accessKeyId, accessKeySecret, std::string(), configuration)) {}

OssClient::OssClient(const std::string& endpoint, const std::string& accessKeyId,
                     const std::string& accessKeySecret, const std::string& securityToken,
                     const ClientConfiguration& configuration)
    : impl_(new OssClientImpl(endpoint, accessKeyId, accessKeySecret, securityToken, configuration)) {}

// Defaulted here, not in the header, because unique_ptr needs the complete OssClientImpl to delete
// it.
OssClient::~OssClient() = default;

// Blocks the caller, working on the same impl_ that DisableRequest disables from another thread,
// so the client must outlive the call.
PutObjectOutcome OssClient::ResumableUploadObject(const UploadObjectRequest& request) const {
  return RunResumableUpload(*impl_, request);
}

GetObjectOutcome OssClient::ResumableDownloadObject(const DownloadObjectRequest& request) const {
  return RunResumableDownload(*impl_, request);
}

void OssClient::DisableRequest() { impl_->Disable(); }

}  // namespace OSS
}  // namespace AlibabaCloud
