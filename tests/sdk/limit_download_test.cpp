/*
 * Runs the shared speed-limit cases against the download task, supplying the stored object, job
 * settings, start, stop and server pacing they call for.
 */
#include <string>

#include "limit_cases.h"
#include "orvmediaupload/OrvOssSDKDownload.h"

namespace {

using namespace orvtest;

struct DownloadDirection {
  using Task = OrvOssSDKDownload;
  DownloadDirection(const OssServer& server, std::string dir) : server_(server), dir_(std::move(dir)) {}

  OrvUploadConfig prepare(size_t size) {
    server_.putObject(kBucket, "limited/download.bin", randomBytes(size, 6));
    OrvUploadConfig config = serverJob(server_, "limited/download.bin");
    config.checkpointDir = dir_;
    config.downloadFilePath = dir_ + "/target.bin";
    return config;
  }
  static int32_t start(Task& task, const OrvUploadConfig& config) { return task.startDownload(config); }
  static void stop(Task& task) { task.stopDownload(); }
  // Names GetObject alone, so other requests keep full speed; the shared case passes 1048576, well
  // above its 51200 limit.
  static nlohmann::json paceAll(int64_t bytesPerSecond) {
    return {{"op", "GetObject"}, {"times", 0}, {"throttleBytesPerSecond", bytesPerSecond}};
  }

  // Held by reference: the fixture's server must outlive this object, which run() builds anew per
  // transfer.
  const OssServer& server_;
  std::string dir_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Download, LimitTest, DownloadDirection);

}  // namespace
