// A host that uploads a recording live, for the tests that kill a host
// mid-recording: it starts OrvOssSDKLiveUpload on a file another process
// writes, calls finish once the file <file>.finished appears, and prints
// "result <code>" when the start returns. The test ends it with a kill
// whenever it likes.
//
//   orv-live-upload-host ENDPOINT BUCKET KEY FILE CHECKPOINT_DIR PART_SIZE
//
// Credentials come from ORV_TEST_KEY_ID, ORV_TEST_KEY_SECRET and
// ORV_TEST_TOKEN.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"

namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool Exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ENDPOINT BUCKET KEY FILE CHECKPOINT_DIR PART_SIZE\n", argv[0]);
    return 2;
  }
  StartOssSDK();
  OrvUploadConfig config;
  config.endpoint = argv[1];
  config.bucket = argv[2];
  config.objectKey = argv[3];
  config.filePath = argv[4];
  config.checkpointDir = argv[5];
  config.partSize = std::strtoll(argv[6], nullptr, 10);
  config.threadNum = 1;
  config.accessKeyId = Setting("ORV_TEST_KEY_ID");
  config.accessKeySecret = Setting("ORV_TEST_KEY_SECRET");
  config.securityToken = Setting("ORV_TEST_TOKEN");

  OrvOssSDKLiveUpload task;
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    const std::string marker = config.filePath + ".finished";
    while (!ended && !Exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task.finish();
  });
  std::printf("started\n");
  std::fflush(stdout);
  const int32_t result = task.startUpload(config);
  ended = true;
  watcher.join();
  std::printf("result %d\n", result);
  std::fflush(stdout);
  StopOssSDK();
  return result == 0 ? 0 : 1;
}
