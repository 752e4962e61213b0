// The download start against the local server: result codes from real
// causes, the error record, the settings, stop and resume with the target
// untouched until the end, and the progress the host receives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "support/log_capture.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "support/time_scale.h"
#include "task_configs.h"
#include "transfer_harness.h"

namespace {

using namespace orvtest;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
    checkpoints_ = dir_.path() + "/checkpoints";
    ASSERT_TRUE(orvtest::makeFolder(checkpoints_));
    target_ = dir_.path() + "/target.mp4";
  }

  // Stores an object of `size` seeded bytes through the fixture's own
  // client and returns its bytes.
  std::string putObject(const std::string& key, size_t size, uint32_t seed = 3) {
    const std::string bytes = randomBytes(size, seed);
    server_->putObject(kBucket, key, bytes);
    return bytes;
  }
  OrvUploadConfig job(const std::string& key) {
    OrvUploadConfig config = serverJob(*server_, key);
    config.checkpointDir = checkpoints_;
    config.downloadFilePath = target_;
    return config;
  }
  static std::string errorCode(OrvOssSDKDownload& task) {
    std::string code, message;
    EXPECT_EQ(task.getDownloadErrorInfo(code, message), 0);
    return code;
  }
  static std::string errorMessage(OrvOssSDKDownload& task) {
    std::string code, message;
    EXPECT_EQ(task.getDownloadErrorInfo(code, message), 0);
    return message;
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
  std::string checkpoints_;
  std::string target_;
};

TEST_F(DownloadTest, DownloadsByteIdenticalFilesAndReportsCompletionExactly) {
  struct Case {
    const char* name;
    size_t size;
    int64_t partSize;
    int32_t threadNum;
  };
  const Case cases[] = {
      {"empty object", 0, 0, 0},
      {"single range", 300 * 1024, 0, 0},
      {"several ranges", 7 * 102400 + 5, 102400, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("obj/") + c.name;
    const std::string bytes = putObject(key, c.size, static_cast<uint32_t>(c.size));
    OrvUploadConfig config = job(key);
    config.partSize = c.partSize;
    config.threadNum = c.threadNum;
    // The empty-token client is the four-argument one: the plain key works.
    config.accessKeyId = kPlainKeyId;
    config.accessKeySecret = kPlainKeySecret;
    config.securityToken = "";
    ProgressLog progress;
    OrvOssSDKDownload task;
    task.setProgressHander(progress.handler());
    LogCapture log;

    ASSERT_EQ(task.startDownload(config), 0) << errorCode(task) << " " << errorMessage(task);
    EXPECT_EQ(readFile(target_), bytes);
    EXPECT_EQ(errorCode(task), "");
    EXPECT_EQ(errorMessage(task), "");
    const auto reports = progress.entries();
    ASSERT_FALSE(reports.empty());
    const OrvUploadPrgInfo& last = reports.back().info;
    EXPECT_EQ(last.transferredSize, static_cast<int64_t>(c.size));
    EXPECT_EQ(last.totalSize, static_cast<int64_t>(c.size));
    EXPECT_EQ(last.progress, 1.0f);
    EXPECT_EQ(last.speed, 0);
    EXPECT_EQ(last.remainingTime, 0);
    const auto lines = log.Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "config_.threadNum " + std::to_string(c.threadNum) + ", limitSpeed 0");
  }
}

// Part size and thread count as the server sees them: one ranged GET per
// part, and as many ranges at once as threads. The server holds the first
// ranges until that many are open, and paces each range of a threaded
// download to about 0.7 s; a case with more parts than threads shows the cap.
TEST_F(DownloadTest, PartSizeAndThreadCountReachTheServerOnlyWhenTheyDifferFromTheDefaults) {
  struct Case {
    const char* name;
    int64_t partSize;
    int32_t threadNum;
    size_t objectSize;
    uint64_t expectedPart;
    int64_t expectedThreads;
  };
  const Case cases[] = {
      {"defaults", 8388608, 3, 3 * 8388608, 8388608, 3},
      {"zero keeps the defaults", 0, 0, 3 * 8388608 + 1000, 8388608, 3},
      {"one thread, small parts", 102400, 1, 4 * 102400 + 10, 102400, 1},
      {"five threads", 204800, 5, 6 * 204800, 204800, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("obj/") + c.name;
    const std::string bytes = putObject(key, c.objectSize, 9);
    server_->clearFaults();
    // A tenth of a second per part alone, 0.7 s per part beside others.
    // Sanitizer runs start threads slowly; their parts last longer instead.
    const int64_t pace =
        static_cast<int64_t>(c.expectedPart) * 10 / (c.expectedThreads == 1 ? 1 : 7) / orvtest::scaledMs(1);
    nlohmann::json fault = {{"op", "GetObject"}, {"times", 0}, {"throttleBytesPerSecond", pace}};
    // The first ranges wait until as many are open as there should be
    // threads, so a slowly started thread still counts.
    if (c.expectedThreads > 1) fault["holdUntil"] = c.expectedThreads;
    server_->addFault(fault);
    OrvUploadConfig config = job(key);
    config.partSize = c.partSize;
    config.threadNum = c.threadNum;
    server_->resetStats();
    OrvOssSDKDownload task;
    ASSERT_EQ(task.startDownload(config), 0) << errorMessage(task);
    EXPECT_EQ(readFile(target_), bytes);
    const nlohmann::json stats = server_->stats();
    const uint64_t ranges = (c.objectSize + c.expectedPart - 1) / c.expectedPart;
    EXPECT_EQ(stats["requests"]["GetObject"].get<uint64_t>(), ranges) << stats.dump();
    // The HEAD that learns the size may keep one more connection open.
    const int64_t peak = stats["peakConnections"].get<int64_t>();
    EXPECT_GE(peak, c.expectedThreads) << stats.dump();
    EXPECT_LE(peak, c.expectedThreads + 1) << stats.dump();
  }
}

TEST_F(DownloadTest, ResultCodesComeFromTheirCauses) {
  putObject("obj", 5000);
  struct Case {
    const char* name;
    std::function<void(OrvUploadConfig&)> spoil;
    int32_t result;
    std::string code;
  };
  const Case cases[] = {
      {"unknown key id", [](OrvUploadConfig& c) { c.accessKeyId = "NoSuchKeyId"; }, -5, "InvalidAccessKeyId"},
      {"invalid token", [](OrvUploadConfig& c) { c.securityToken = "not-the-token"; }, -5,
       "InvalidSecurityToken"},
      {"expired token",
       [](OrvUploadConfig& c) {
         c.accessKeyId = kExpiredKeyId;
         c.accessKeySecret = kExpiredKeySecret;
         c.securityToken = kExpiredToken;
       },
       -5, "SecurityTokenExpired"},
      {"bad signature", [](OrvUploadConfig& c) { c.accessKeySecret = "wrong-secret"; }, -4,
       "SignatureDoesNotMatch"},
      {"missing object", [](OrvUploadConfig& c) { c.objectKey = "absent"; }, -4, "NoSuchKey"},
      {"closed loopback port", [](OrvUploadConfig& c) { c.endpoint = refusingEndpoint(); }, -4, ""},
      {"missing target folder", [&](OrvUploadConfig& c) { c.downloadFilePath = dir_.path() + "/no/dir/f"; },
       -4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvUploadConfig config = job("obj");
    c.spoil(config);
    OrvOssSDKDownload task;
    EXPECT_EQ(task.startDownload(config), c.result);
    if (c.code.empty()) {
      EXPECT_NE(errorCode(task), "");
    } else {
      EXPECT_EQ(errorCode(task), c.code);
    }
    struct stat st;
    EXPECT_NE(::stat(target_.c_str(), &st), 0) << "a failed download left a target file";
  }
}

TEST_F(DownloadTest, StopBeforeStartFetchesNothingAndErrorRecordSurvivesEarlyEnds) {
  const std::string bytes = putObject("obj", 5000);
  OrvOssSDKDownload task;
  OrvUploadConfig bad = job("obj");
  bad.objectKey = "absent";
  ASSERT_EQ(task.startDownload(bad), -4);
  const std::string code = errorCode(task);

  EXPECT_EQ(task.startDownload(OrvUploadConfig()), -1);
  EXPECT_EQ(errorCode(task), code);
  task.stopDownload();
  server_->resetStats();
  EXPECT_EQ(task.startDownload(job("obj")), -6);
  EXPECT_TRUE(server_->stats()["requests"].empty()) << server_->stats().dump();
  EXPECT_EQ(errorCode(task), code);

  EXPECT_EQ(task.startDownload(job("obj")), 0);
  EXPECT_EQ(readFile(target_), bytes);
  EXPECT_EQ(errorCode(task), "");
}

// Ten ranges of 100 KiB, one at a time at 100 KiB/s. A stop returns at once,
// keeps the previous error, leaves the old target as it was, and the next
// start fetches only what is missing.
TEST_F(DownloadTest, StopReturnsQuicklyLeavesTheTargetAndTheNextStartFetchesOnlyTheRest) {
  constexpr int64_t kPart = 102400;
  const std::string bytes = putObject("media/clip.mp4", 10 * kPart, 11);
  {
    std::ofstream old(target_, std::ios::binary);
    old << "the previous file";
  }
  OrvUploadConfig config = job("media/clip.mp4");
  config.partSize = kPart;
  config.threadNum = 1;
  config.limitSpeed = 100;

  OrvOssSDKDownload task;
  ProgressLog progress;
  task.setProgressHander(progress.handler());
  server_->resetStats();
  BackgroundStart start([&] { return task.startDownload(config); });
  ASSERT_TRUE(progress.waitForReports(2, 10000));
  const auto stopAt = SteadyClock::now();
  task.stopDownload();
  ASSERT_TRUE(start.waitFor(5000));
  EXPECT_EQ(start.result(), -6);
  const int64_t stopLatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.returnedAt() - stopAt).count();
  EXPECT_LT(stopLatencyMs, orvtest::scaledMs(200));
  RecordProperty("stop_latency_ms", static_cast<int>(stopLatencyMs));
  EXPECT_EQ(errorCode(task), "");
  EXPECT_EQ(readFile(target_), "the previous file");
  const uint64_t firstOut = server_->stats()["bytesOut"].get<uint64_t>();
  ASSERT_GT(firstOut, 0u);
  ASSERT_LT(firstOut, bytes.size());

  server_->resetStats();
  config.limitSpeed = 0;
  ASSERT_EQ(task.startDownload(config), 0) << errorMessage(task);
  EXPECT_EQ(readFile(target_), bytes);
  // Only whole ranges are kept, so at most the range in flight at the stop
  // goes twice.
  const uint64_t secondOut = server_->stats()["bytesOut"].get<uint64_t>();
  EXPECT_LE(secondOut + firstOut, bytes.size() + kPart);
}

TEST_F(DownloadTest, HandlerMayStopItsOwnTask) {
  putObject("obj", 10 * 102400);
  OrvUploadConfig config = job("obj");
  config.limitSpeed = 100;
  config.threadNum = 1;
  OrvOssSDKDownload task;
  ProgressLog progress;
  task.setProgressHander(progress.handler([&](const OrvUploadPrgInfo&, size_t index) {
    if (index == 0) task.setTrafficLimit(200);
    if (index == 1) task.stopDownload();
  }));
  BackgroundStart start([&] { return task.startDownload(config); });
  ASSERT_TRUE(start.waitFor(10000)) << "a handler calling into its task deadlocked";
  EXPECT_EQ(start.result(), -6);
  EXPECT_EQ(task.config_.limitSpeed, 200);
}

}  // namespace
