#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "orvmediaupload/OrvUploadConfig.h"
#include "oss/OssClient.h"
#include "sdk/OrvRateLimiter.h"
#include "sdk/start_trust.h"

namespace orv {
namespace sdk {

// A start's copy of the job into the task's config_, under the task's lock:
// setTrafficLimit may write config_.limitSpeed from another thread meanwhile.
inline void TakeJob(std::mutex& taskMutex, OrvUploadConfig* taskConfig, const OrvUploadConfig& job) {
  std::lock_guard<std::mutex> lock(taskMutex);
  *taskConfig = job;
}

// The client configuration every SDK task starts from: the layer's defaults
// with the CRC-64 check off (the tasks never asked the service for it),
// certificate verification left to libcurl's own defaults, which verify too,
// and the CA file the start of task trusts beside them (start_trust.h).
inline AlibabaCloud::OSS::ClientConfiguration TaskClientConfiguration(const void* task) {
  AlibabaCloud::OSS::ClientConfiguration configuration;
  configuration.verifySSL = false;
  configuration.enableCrc64 = false;
  configuration.extraCaFile = StartCaFile(task);
  return configuration;
}

// The client of an upload start, in place of the previous one: a new
// OrvRateLimiter with the job's limit in the send slot. *rateLimiter names the
// new limiter before the previous client, and its limiter, go, so it never
// names a destroyed one; the caller clears it if building the client throws.
inline void ReplaceUploadClient(const OrvUploadConfig& config, const void* task,
                                std::unique_ptr<AlibabaCloud::OSS::OssClient>* client,
                                OrvRateLimiter** rateLimiter) {
  auto limiter = std::make_shared<OrvRateLimiter>();
  *rateLimiter = limiter.get();
  client->reset();
  AlibabaCloud::OSS::ClientConfiguration configuration = TaskClientConfiguration(task);
  if (config.limitSpeed > 0) limiter->setRate(RateFromLimit(static_cast<uint64_t>(config.limitSpeed)));
  configuration.sendRateLimiter = std::move(limiter);
  *client = std::make_unique<AlibabaCloud::OSS::OssClient>(
      config.endpoint, config.accessKeyId, config.accessKeySecret, config.securityToken, configuration);
}

// The client of a start that accepts plain keys: the token goes in only when
// the job carries one.
inline std::unique_ptr<AlibabaCloud::OSS::OssClient> ClientWithOptionalToken(
    const OrvUploadConfig& config, const AlibabaCloud::OSS::ClientConfiguration& configuration) {
  if (config.securityToken.empty()) {
    return std::make_unique<AlibabaCloud::OSS::OssClient>(config.endpoint, config.accessKeyId,
                                                          config.accessKeySecret, configuration);
  }
  return std::make_unique<AlibabaCloud::OSS::OssClient>(
      config.endpoint, config.accessKeyId, config.accessKeySecret, config.securityToken, configuration);
}

// Puts the progress handler on the request and passes on a part size or a
// thread count only when the job asks for a positive value other than the
// request's default, so a default job leaves the request untouched. A part
// size the layer then refuses is its to report.
template <typename Request>
void ApplyTransferSettings(Request& request, const OrvUploadConfig& config,
                           AlibabaCloud::OSS::TransferProgressHandler handler, void* userData) {
  AlibabaCloud::OSS::TransferProgress progress;
  progress.Handler = handler;
  progress.UserData = userData;
  request.setTransferProgress(progress);
  if (config.partSize > 0 && config.partSize != static_cast<int64_t>(AlibabaCloud::OSS::kDefaultPartSize)) {
    request.setPartSize(static_cast<uint64_t>(config.partSize));
  }
  if (config.threadNum > 0 &&
      config.threadNum != static_cast<int32_t>(AlibabaCloud::OSS::kDefaultThreadNum)) {
    request.setThreadNum(static_cast<uint32_t>(config.threadNum));
  }
}

}  // namespace sdk
}  // namespace orv
