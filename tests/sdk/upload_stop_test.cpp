// Stopping an upload from another thread and from the host's own handler,
// and resuming it from its checkpoint with the next start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "orvmediaupload/OrvOssSDKUpload.h"
#include "oss/OssClient.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "transfer_harness.h"
#include "support/time_scale.h"

namespace {

using namespace orvtest;

constexpr int64_t kPart = 102400;
constexpr int kParts = 10;

class UploadStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
    filePath_ = dir_.path() + "/clip.mp4";
    writeRandomFile(filePath_, kParts * kPart, 42);
    bytes_ = readFile(filePath_);
  }
  // Ten parts of 100 KiB, one at a time, at 100 KiB/s: about one part a second.
  OrvUploadConfig limitedJob() {
    OrvUploadConfig config = serverJob(*server_, "media/clip.mp4");
    config.filePath = filePath_;
    config.checkpointDir = dir_.path() + "/checkpoints";
    config.partSize = kPart;
    config.threadNum = 1;
    config.limitSpeed = 100;
    return config;
  }
  std::set<int> partsReceived() {
    std::set<int> numbers;
    const nlohmann::json stats = server_->stats();
    for (const auto& part : stats["parts"]) numbers.insert(part["partNumber"].get<int>());
    return numbers;
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
  std::string filePath_;
  std::string bytes_;
};

TEST_F(UploadStopTest, StopReturnsQuicklyKeepsTheLayersErrorAndTheNextStartSendsOnlyMissingParts) {
  ASSERT_TRUE(orvtest::makeFolder(dir_.path() + "/checkpoints"));
  OrvOssSDKUpload task;
  ProgressLog progress;
  task.setProgressHander(progress.handler());
  const OrvUploadConfig config = limitedJob();

  BackgroundStart start([&] { return task.startUpload(config); });
  // Two reports: the transfer is under way, a few parts done.
  ASSERT_TRUE(progress.waitForReports(2, 10000));
  const auto stopAt = SteadyClock::now();
  EXPECT_EQ(task.stopUpload(), 0);
  ASSERT_TRUE(start.waitFor(5000));
  EXPECT_EQ(start.result(), -6);
  const int64_t stopLatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.returnedAt() - stopAt).count();
  EXPECT_LT(stopLatencyMs, orvtest::scaledMs(200));
  RecordProperty("stop_latency_ms", static_cast<int>(stopLatencyMs));

  // The interrupted transfer's own account stays for the host.
  std::string code, message;
  task.getUploadErrorInfo(code, message);
  EXPECT_EQ(code, AlibabaCloud::OSS::kDisabledErrorCode);
  EXPECT_EQ(message, AlibabaCloud::OSS::kDisabledErrorMessage);

  expectReportsPacedAndMonotonic(progress.entries());
  const std::set<int> first = partsReceived();
  ASSERT_FALSE(first.empty());
  ASSERT_LT(first.size(), static_cast<size_t>(kParts));

  server_->resetStats();
  OrvUploadConfig resume = config;
  resume.limitSpeed = 0;
  ASSERT_EQ(task.startUpload(resume), 0) << message;
  const std::set<int> second = partsReceived();
  for (int n : second) EXPECT_EQ(first.count(n), 0u) << "part " << n << " was sent twice";
  EXPECT_EQ(first.size() + second.size(), static_cast<size_t>(kParts));
  EXPECT_EQ(server_->objectBytes(kBucket, "media/clip.mp4"), bytes_);
}

// A stopped log upload keeps the error of the upload before it, not the
// layer's account of the interruption.
TEST_F(UploadStopTest, StoppedLogUploadKeepsThePreviousError) {
  OrvOssSDKUpload task;
  OrvUploadConfig bad = limitedJob();
  bad.accessKeyId = "NoSuchKeyId";
  ASSERT_EQ(task.startUploadForLog(bad), -5);

  // The server paces the parts so the log upload, which has no limit, lasts.
  server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 100 * 1024}});
  ProgressLog progress;
  task.setProgressHander(progress.handler());
  BackgroundStart start([&] { return task.startUploadForLog(limitedJob()); });
  ASSERT_TRUE(progress.waitForReports(1, 10000));
  task.stopUpload();
  ASSERT_TRUE(start.waitFor(5000));
  EXPECT_EQ(start.result(), -6);
  std::string code, message;
  task.getUploadErrorInfo(code, message);
  EXPECT_EQ(code, "InvalidAccessKeyId");
}

// The host's handler runs outside the task's lock, so it may stop its own
// task and change its limit.
TEST_F(UploadStopTest, HandlerMayStopItsOwnTaskAndChangeItsLimit) {
  OrvOssSDKUpload task;
  ProgressLog progress;
  task.setProgressHander(progress.handler([&](const OrvUploadPrgInfo&, size_t index) {
    if (index == 0) task.setTrafficLimit(200);
    if (index == 1) task.stopUpload();
  }));
  BackgroundStart start([&] { return task.startUpload(limitedJob()); });
  ASSERT_TRUE(start.waitFor(10000)) << "a handler calling into its task deadlocked";
  EXPECT_EQ(start.result(), -6);
  EXPECT_EQ(task.config_.limitSpeed, 200);
}

// Destroying a task stops and releases its client even when a stop was
// never consumed; a task destroyed right after a stopped start leaves
// nothing running behind it.
TEST_F(UploadStopTest, DestructorAfterAStoppedStartReleasesEverything) {
  auto task = std::make_unique<OrvOssSDKUpload>();
  ProgressLog progress;
  task->setProgressHander(progress.handler());
  BackgroundStart start([&] { return task->startUpload(limitedJob()); });
  ASSERT_TRUE(progress.waitForReports(1, 10000));
  task->stopUpload();
  ASSERT_TRUE(start.waitFor(5000));
  EXPECT_EQ(start.result(), -6);
  task->stopUpload();
  task->setTrafficLimit(5);
  task.reset();
}

}  // namespace
