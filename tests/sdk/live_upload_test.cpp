// The live upload task as a recorder drives it: started on a file that
// grows, finished when the recording ends, stopped, abandoned, and resumed
// by the next start after a stop or after its host was killed.

#include "orvmediaupload/OrvOssSDKLiveUpload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oss/OssClient.h"
#include "platform/process.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "support/recording_writer.h"
#include "support/time_scale.h"
#include "tool/cp_command_line.h"
#include "transfer_harness.h"

namespace {

using namespace orvtest;

constexpr int64_t kPart = 102400;
constexpr const char* kKey = "recordings/live.mkv";
constexpr const char* kAbandonedCode = "ClientError:100009";

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A host process uploading the recording live (live_upload_host.cpp), to be
// killed as a crash would end it.
class LiveHost {
 public:
  LiveHost(const OssServer& server, const OrvUploadConfig& job) {
    setEnv("ORV_TEST_KEY_ID", kStsKeyId);
    setEnv("ORV_TEST_KEY_SECRET", kStsKeySecret);
    setEnv("ORV_TEST_TOKEN", kStsToken);
    std::string line = orv::tool::QuoteProgramPath(ORV_LIVE_HOST_PATH);
    for (const std::string& arg : {server.endpoint(), std::string(kBucket), job.objectKey, job.filePath,
                                   job.checkpointDir, std::to_string(job.partSize)}) {
      line += " " + orv::tool::QuoteArgument(arg);
    }
    int error = 0;
    EXPECT_EQ(orv::platform::SpawnWithJoinedOutput(Wide(line), &process_, &error),
              orv::platform::SpawnError::kNone)
        << "system error " << error;
  }
  ~LiveHost() { kill(); }

  void kill() {
    if (!process_.IsRunning()) return;
    EXPECT_TRUE(orv::platform::TerminateProcessById(process_.Id()));
    process_.CloseOutput();
    process_.WaitForExit();
    process_.Reap();
  }

 private:
  orv::platform::OutputProcess process_;
};

class LiveUploadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
    path_ = dir_.path() + "/live.mkv";
  }

  OrvUploadConfig liveJob() {
    OrvUploadConfig config = serverJob(*server_, kKey);
    config.filePath = path_;
    config.checkpointDir = dir_.path() + "/checkpoints";
    config.partSize = kPart;
    config.threadNum = 1;
    return config;
  }

  std::vector<int> storedParts() const {
    std::vector<int> numbers;
    const nlohmann::json stats = server_->stats();
    for (const auto& part : stats["parts"]) numbers.push_back(part["partNumber"].get<int>());
    return numbers;
  }
  int requests(const std::string& operation) const {
    const nlohmann::json stats = server_->stats();
    auto it = stats["requests"].find(operation);
    return it == stats["requests"].end() ? 0 : it->get<int>();
  }
  // Parts go as the file grows: this is how far a run has got.
  bool waitForStoredParts(size_t count) const {
    const auto until = SteadyClock::now() + scaled(std::chrono::milliseconds(20000));
    while (SteadyClock::now() < until) {
      if (storedParts().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Once the server holds no connection of a run that ended, its counts are final.
  void waitForServerIdle() const {
    for (int i = 0; i < 200 && server_->stats()["currentConnections"].get<int>() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string objectMd5() const { return md5Hex(server_->objectBytes(kBucket, kKey)); }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
  std::string path_;
};

// A crash of the host mid-recording or mid-finish: the writer goes on, pauses,
// appends, and at its end rewrites the first part and a middle part; the
// next start, on the finished file, continues the same upload, sends again
// only the rewritten parts and the ones it lacks, and gives the file's bytes.
TEST_F(LiveUploadTaskTest, HostKilledMidWayIsResumedByTheNextStartOnTheFinishedFile) {
  for (bool whileFinishing : {false, true}) {
    SCOPED_TRACE(whileFinishing ? "killed while finishing" : "killed while recording");
    server_->resetStats();
    server_->clearFaults();
    const OrvUploadConfig job = liveJob();
    RecordingWriter writer(path_);
    writer.append(randomBytes(2 * kPart + kPart / 2, 1));
    LiveHost host(*server_, job);
    ASSERT_TRUE(waitForStoredParts(1));
    // The recording pauses, the host waits with it, then both go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.append(randomBytes(3 * kPart, 2));
    ASSERT_TRUE(waitForStoredParts(4));
    const size_t beforeFinish = storedParts().size();
    if (whileFinishing) {
      // The rest goes slowly enough for the kill to land in the middle of it.
      server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 300 * 1024}});
      writer.append(randomBytes(4 * kPart + 1234, 3));
      writer.rewrite(4, "segment header");
      writer.rewrite(3 * kPart + 100, "cluster size");
      writer.close();
      ASSERT_TRUE(writeFile(path_ + ".finished", ""));
      ASSERT_TRUE(waitForStoredParts(beforeFinish + 1));
    }
    host.kill();
    if (!whileFinishing) {
      writer.append(randomBytes(2 * kPart + 1234, 3));
      writer.rewrite(4, "segment header");
      writer.rewrite(3 * kPart + 100, "cluster size");
      writer.close();
    }
    waitForServerIdle();
    server_->clearFaults();
    const std::vector<int> sent = storedParts();
    const std::set<int> sentBeforeTheKill(sent.begin(), sent.end());
    server_->resetStats();

    OrvOssSDKLiveUpload task;
    ProgressLog progress;
    task.setProgressHander(progress.handler());
    task.finish();
    ASSERT_EQ(task.startUpload(job), 0);
    EXPECT_EQ(objectMd5(), md5Hex(writer.content()));
    EXPECT_EQ(requests("InitiateMultipartUpload"), 0) << "the next start began a new upload";
    const std::vector<int> again = storedParts();
    const std::set<int> sentAgain(again.begin(), again.end());
    if (!whileFinishing) {
      // The finish in the killed host may have sent the rewritten parts already.
      EXPECT_EQ(sentAgain.count(1), 1u) << "the rewritten first part was not sent again";
      EXPECT_EQ(sentAgain.count(4), 1u) << "the rewritten middle part was not sent again";
    }
    for (int number : {2, 3}) {
      EXPECT_EQ(sentAgain.count(number), 0u) << "part " << number << " went again though it had not changed";
    }
    for (int number : sentBeforeTheKill) {
      if (number != 1 && number != 4) {
        EXPECT_EQ(sentAgain.count(number), 0u) << "part " << number;
      }
    }
    const auto reports = progress.entries();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().info.transferredSize, static_cast<int64_t>(writer.size()));
    EXPECT_EQ(reports.back().info.totalSize, static_cast<int64_t>(writer.size()));
    removeFile(path_ + ".finished");
  }
}

// A stop while the file grows and while the finished file goes out: -6 at
// once, and the next start continues the same upload.
TEST_F(LiveUploadTaskTest, StopWhileRecordingOrFinishingReturnsAtOnceAndLeavesTheUploadResumable) {
  for (bool whileFinishing : {false, true}) {
    SCOPED_TRACE(whileFinishing ? "stopped while finishing" : "stopped while recording");
    server_->resetStats();
    RecordingWriter writer(path_);
    writer.append(randomBytes(3 * kPart + 10, 4));
    OrvOssSDKLiveUpload task;
    ProgressLog progress;
    task.setProgressHander(progress.handler());
    OrvUploadConfig job = liveJob();
    BackgroundStart start([&] { return task.startUpload(job); });
    ASSERT_TRUE(waitForStoredParts(2));
    if (whileFinishing) {
      task.setTrafficLimit(100);  // the rest then takes several seconds
      writer.append(randomBytes(6 * kPart, 5));
      writer.close();
      task.finish();
      ASSERT_TRUE(waitForStoredParts(3));
    }
    const auto stoppedAt = SteadyClock::now();
    EXPECT_EQ(task.stopUpload(), 0);
    ASSERT_TRUE(start.waitFor(5000));
    EXPECT_EQ(start.result(), -6);
    const int64_t latencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(start.returnedAt() - stoppedAt).count();
    EXPECT_LT(latencyMs, scaledMs(200));
    RecordProperty(whileFinishing ? "stop_latency_finishing_ms" : "stop_latency_recording_ms",
                   static_cast<int>(latencyMs));
    std::string code, message;
    task.getUploadErrorInfo(code, message);
    EXPECT_EQ(code, AlibabaCloud::OSS::kDisabledErrorCode);
    expectReportsPacedAndMonotonic(progress.entries());

    if (!whileFinishing) writer.append(randomBytes(kPart, 6));
    writer.close();
    server_->resetStats();
    task.reset();
    task.finish();
    ASSERT_EQ(task.startUpload(job), 0);
    EXPECT_EQ(objectMd5(), md5Hex(writer.content()));
    EXPECT_EQ(requests("InitiateMultipartUpload"), 0);
    const std::vector<int> again = storedParts();
    EXPECT_EQ(std::set<int>(again.begin(), again.end()).count(1), 0u)
        << "a part the stopped start had sent went again";
  }
}

// What the host asks of the task, and when it holds: a finish said before
// the start holds through a stopped start until the object is complete; an
// abandon aborts what the upload sent, during a start or before the next.
TEST_F(LiveUploadTaskTest, FinishHoldsUntilCompleteAndAbandonAbortsTheUpload) {
  OrvOssSDKLiveUpload task;
  const OrvUploadConfig job = liveJob();
  EXPECT_EQ(task.startUploadForLog(job), -1);

  RecordingWriter writer(path_);
  writer.append(randomBytes(3 * kPart + 5, 7));
  writer.close();
  task.finish();
  task.stopUpload();
  EXPECT_EQ(task.startUpload(job), -6);
  task.reset();
  ASSERT_EQ(task.startUpload(job), 0) << "the finish did not hold through the stopped start";
  EXPECT_EQ(objectMd5(), md5Hex(writer.content()));

  // The finish is spent: the next recording waits for its own.
  RecordingWriter next(path_);
  next.append(randomBytes(3 * kPart, 8));
  server_->resetStats();
  BackgroundStart growing([&] { return task.startUpload(job); });
  ASSERT_TRUE(waitForStoredParts(1));
  EXPECT_FALSE(growing.waitFor(50)) << "the start ended without a finish";
  task.abandon();
  ASSERT_TRUE(growing.waitFor(5000));
  EXPECT_EQ(growing.result(), -6);
  std::string code, message;
  task.getUploadErrorInfo(code, message);
  EXPECT_EQ(code, kAbandonedCode);
  EXPECT_TRUE(fileExists(path_)) << "abandoning an upload must leave the recording alone";

  // An abandon said while no start runs is carried out by the next start on
  // what an earlier one kept; reset withdraws one not yet carried out.
  server_->resetStats();
  BackgroundStart kept([&] { return task.startUpload(job); });
  ASSERT_TRUE(waitForStoredParts(2));
  task.stopUpload();
  ASSERT_TRUE(kept.waitFor(5000));
  EXPECT_EQ(kept.result(), -6);
  task.reset();
  task.abandon();
  task.reset();
  task.stopUpload();
  EXPECT_EQ(task.startUpload(job), -6);  // the stop, not the withdrawn abandon
  task.getUploadErrorInfo(code, message);
  EXPECT_NE(code, kAbandonedCode);
  task.reset();
  task.abandon();
  EXPECT_EQ(task.startUpload(job), -6);
  task.getUploadErrorInfo(code, message);
  EXPECT_EQ(code, kAbandonedCode);
  server_->resetStats();
  next.close();
  task.finish();
  ASSERT_EQ(task.startUpload(job), 0);
  EXPECT_EQ(requests("InitiateMultipartUpload"), 1) << "the abandoned upload was continued";
  EXPECT_EQ(objectMd5(), md5Hex(next.content()));
}

}  // namespace
