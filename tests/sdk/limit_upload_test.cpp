/*
 * Supplies the upload side of the typed LimitTest cases: UploadDirection gives them a job on a
 * freshly written random file, static calls that start and stop a task, and the server fault that
 * paces the transfer.
 */
#include <string>

#include "limit_cases.h"
#include "orvmediaupload/OrvOssSDKUpload.h"

namespace {

using namespace orvtest;

struct UploadDirection {
  using Task = OrvOssSDKUpload;
  UploadDirection(const OssServer& server, std::string dir) : server_(server), dir_(std::move(dir)) {}

  OrvUploadConfig prepare(size_t size) {
    OrvUploadConfig config = serverJob(server_, "limited/upload.bin");
    config.filePath = dir_ + "/upload.bin";
    writeRandomFile(config.filePath, size, 5);
    return config;
  }
  static int32_t start(Task& task, const OrvUploadConfig& config) { return task.startUpload(config); }
  static void stop(Task& task) { task.stopUpload(); }
  static nlohmann::json paceAll(int64_t bytesPerSecond) {
    return {{"times", 0}, {"throttleBytesPerSecond", bytesPerSecond}};
  }

  // Kept by reference, so the server must outlive this object.
  const OssServer& server_;
  std::string dir_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Upload, LimitTest, UploadDirection);

}  // namespace
