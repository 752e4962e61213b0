#include <string>

#include "limit_cases.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"

namespace {

using namespace orvtest;

// The live upload of a recording that is already complete: the limit
// holds for it as for an upload, and changes while it runs.
struct LiveDirection {
  using Task = OrvOssSDKLiveUpload;
  LiveDirection(const OssServer& server, std::string dir) : server_(server), dir_(std::move(dir)) {}

  OrvUploadConfig prepare(size_t size) {
    OrvUploadConfig config = serverJob(server_, "limited/live.bin");
    config.filePath = dir_ + "/live.bin";
    writeRandomFile(config.filePath, size, 5);
    return config;
  }
  static int32_t start(Task& task, const OrvUploadConfig& config) {
    task.finish();
    return task.startUpload(config);
  }
  static void stop(Task& task) { task.stopUpload(); }
  static nlohmann::json paceAll(int64_t bytesPerSecond) {
    return {{"times", 0}, {"throttleBytesPerSecond", bytesPerSecond}};
  }

  const OssServer& server_;
  std::string dir_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Live, LimitTest, LiveDirection);

}  // namespace
