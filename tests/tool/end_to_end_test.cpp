// The tool upload task through the stand-in tool (built beside this test as
// ossutil64 / ossutil32) against a private orv-oss-server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvmediaupload/OrvOssUtilUpload.h"
#include "platform/file_service.h"
#include "support/log_capture.h"
#include "support/oss_server.h"

namespace {

using namespace orvtest;

constexpr int64_t kPart = 102400;

// Reports arrive on the start thread while the test thread watches.
class Reports {
 public:
  OrvMediaUploadProgress Handler() {
    OrvMediaUploadProgress progress;
    progress.handler = [this](const OrvUploadPrgInfo& info, void*) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(info);
      changed_.notify_all();
    };
    return progress;
  }
  // Waits (bounded) for a report with at least this many bytes done.
  bool WaitForDone(int64_t bytes, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return !reports_.empty() && reports_.back().transferredSize >= bytes && reports_.back().progress < 1.0f;
    });
  }
  std::vector<OrvUploadPrgInfo> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OrvUploadPrgInfo> reports_;
};

class ToolEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
    filePath_ = dir_.file("clip one.mp4");
    bytes_ = writeRandomFile(filePath_, 10 * kPart, 7);
  }
  OrvUploadConfig Job(const std::string& key) {
    OrvUploadConfig config;
    config.accessKeyId = kStsKeyId;
    config.accessKeySecret = kStsKeySecret;
    config.securityToken = kStsToken;
    config.endpoint = server_->endpoint();
    config.bucket = kBucket;
    config.objectKey = key;
    config.filePath = filePath_;
    config.checkpointDir = dir_.file("check points");
    config.partSize = kPart;
    return config;
  }
  std::set<int> PartsReceived() {
    std::set<int> numbers;
    // Held in a local: a range-for over stats()["parts"] would walk a
    // reference into a destroyed temporary.
    const nlohmann::json stats = server_->stats();
    for (const auto& part : stats["parts"]) numbers.insert(part["partNumber"].get<int>());
    return numbers;
  }
  std::pair<std::string, std::string> Error(OrvOssUtilUpload& task) {
    std::string code, message;
    task.getUploadErrorInfo(code, message);
    return {code, message};
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
  std::string filePath_;
  std::string bytes_;
};

TEST_F(ToolEndToEndTest, UploadsWithProgressAndNoSecretInTheLog) {
  orvtest::LogCapture log;
  OrvOssUtilUpload task;
  Reports reports;
  task.setProgressHander(reports.Handler());
  OrvUploadConfig job = Job("media/clip one.mp4");
  job.threadNum = 2;
  job.limitSpeed = 400;  // about 2.5 s: several statements on the way
  ASSERT_EQ(task.startUpload(job), 0) << Error(task).second;
  EXPECT_EQ(server_->objectBytes(kBucket, "media/clip one.mp4"), bytes_);

  const std::vector<OrvUploadPrgInfo> all = reports.All();
  ASSERT_GE(all.size(), 3u);
  bool sawPartway = false;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].totalSize, static_cast<int64_t>(bytes_.size()));
    if (i > 0) {
      EXPECT_GE(all[i].transferredSize, all[i - 1].transferredSize);
    }
    sawPartway = sawPartway || (all[i].transferredSize > 0 && all[i].transferredSize < all[i].totalSize);
  }
  EXPECT_TRUE(sawPartway);
  const OrvUploadPrgInfo& last = all.back();
  EXPECT_EQ(last.transferredSize, static_cast<int64_t>(bytes_.size()));
  EXPECT_EQ(last.totalSize, static_cast<int64_t>(bytes_.size()));
  EXPECT_FLOAT_EQ(last.progress, 1.0f);
  EXPECT_FALSE(log.AnyContains(kStsKeySecret));
  EXPECT_FALSE(log.AnyContains(kStsToken));
}

TEST_F(ToolEndToEndTest, RejectedCredentialsAreNamed) {
  struct Case {
    const char* name;
    const char* keyId;
    const char* secret;
    const char* token;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"unknown key", "NoSuchKeyId", kStsKeySecret, kStsToken, "100", "InvalidAccessKeyId"},
      {"expired token", kExpiredKeyId, kExpiredKeySecret, kExpiredToken, "103", "SecurityTokenExpired"},
      {"wrong secret", kStsKeyId, "WrongSecret0123456789", kStsToken, "102", "SignatureDoesNotMatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::LogCapture log;
    OrvOssUtilUpload task;
    OrvUploadConfig job = Job("media/refused.mp4");
    job.accessKeyId = c.keyId;
    job.accessKeySecret = c.secret;
    job.securityToken = c.token;
    EXPECT_EQ(task.startUpload(job), -1);
    EXPECT_EQ(Error(task), (std::pair<std::string, std::string>{c.code, c.message}));
    EXPECT_FALSE(server_->objectExists(kBucket, "media/refused.mp4"));
    EXPECT_FALSE(log.AnyContains(c.secret));
    EXPECT_FALSE(log.AnyContains(c.token));
  }
}

// Values the tool could take for options, and values that hold the success
// word: a success is reported exactly when the object arrived.
TEST_F(ToolEndToEndTest, SuccessOnlyWhenTheObjectArrived) {
  struct Case {
    const char* name;
    std::function<void(OrvUploadConfig&)> change;
    int32_t result;
  };
  const Case cases[] = {
      {"file named -h", [](OrvUploadConfig& c) { c.filePath = "-h"; }, -1},
      {"file named --help", [](OrvUploadConfig& c) { c.filePath = "--help"; }, -1},
      {"missing file whose name holds the success word",
       [&](OrvUploadConfig& c) { c.filePath = dir_.file("Succeeded.mp4"); }, -1},
      {"secret -h", [](OrvUploadConfig& c) { c.accessKeySecret = "-h"; }, -1},
      {"token --help", [](OrvUploadConfig& c) { c.securityToken = "--help"; }, -1},
      {"region --help (the region is not used)", [](OrvUploadConfig& c) { c.stsRegion = "--help"; }, 0},
      {"key -h", [](OrvUploadConfig& c) { c.accessKeyId = "-h"; }, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvOssUtilUpload task;
    const std::string key = "media/hostile-" + std::to_string(n++) + ".mp4";
    OrvUploadConfig job = Job(key);
    c.change(job);
    EXPECT_EQ(task.startUpload(job), c.result) << Error(task).second;
    EXPECT_EQ(server_->objectExists(kBucket, key), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(server_->objectBytes(kBucket, key), bytes_);
    }
  }
}

// The stand-in sends the key as the task named it, dot segments and all.
TEST_F(ToolEndToEndTest, KeysWithDotSegmentsArriveAsNamed) {
  for (const char* key : {"media/../clip.mp4", "./clip.mp4", "../clip.mp4"}) {
    SCOPED_TRACE(key);
    OrvOssUtilUpload task;
    EXPECT_EQ(task.startUpload(Job(key)), 0) << Error(task).first << ": " << Error(task).second;
    EXPECT_TRUE(server_->objectBytes(kBucket, key) == bytes_);
  }
  EXPECT_FALSE(server_->objectExists(kBucket, "clip.mp4"));
}

// Names a Windows code page cannot hold (or holds as other bytes than UTF-8)
// reach the tool, its file calls and the service as they were given.
TEST_F(ToolEndToEndTest, NamesOutsideTheCodePageArriveUnderTheirOwnKeys) {
  orv::platform::FileService& files = orv::platform::FileService::Default();
  const char* const names[] = {"caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xe4\xb8\xad\xe6\x96\x87"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(std::string("clip ") + name + ".mp4");
    ASSERT_TRUE(files.ReplaceFileAtomically(path, bytes_).ok());
    OrvOssUtilUpload task;
    OrvUploadConfig job = Job(std::string("media/") + name + "/clip " + name + ".mp4");
    job.filePath = path;
    EXPECT_EQ(task.startUpload(job), 0) << Error(task).second;
    const std::string stored = server_->objectBytes(kBucket, job.objectKey);
    EXPECT_TRUE(stored == bytes_) << stored.size() << " bytes stored of " << bytes_.size();
    EXPECT_TRUE(files.Remove(path).ok());
  }
}

TEST_F(ToolEndToEndTest, StopEndsTheToolAndTheNextRunSendsOnlyMissingParts) {
  OrvOssUtilUpload task;
  Reports reports;
  task.setProgressHander(reports.Handler());
  OrvUploadConfig job = Job("media/resumed.mp4");
  job.threadNum = 1;
  job.limitSpeed = 100;  // about one part a second

  auto run = std::async(std::launch::async, [&] { return task.startUpload(job); });
  ASSERT_TRUE(reports.WaitForDone(2 * kPart, std::chrono::seconds(20)));
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(task.stopUpload(), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), -6);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
  EXPECT_EQ(task.startUpload(job), -6);  // until reset

  // The tool had sent two parts' bytes; the server has stored at least the
  // first of them (the second may have been cut off by the kill).
  const std::set<int> first = PartsReceived();
  ASSERT_GE(first.size(), 1u);
  ASSERT_LT(first.size(), 10u);
  EXPECT_FALSE(server_->objectExists(kBucket, "media/resumed.mp4"));

  server_->resetStats();
  task.reset();
  job.limitSpeed = 0;
  ASSERT_EQ(task.startUpload(job), 0) << Error(task).second;
  const std::set<int> second = PartsReceived();
  // A part the server stored in the instant before the kill, before the tool
  // could note it in its checkpoint, is the only one that may go twice.
  size_t twice = 0;
  for (int n : second) twice += first.count(n);
  EXPECT_LE(twice, 1u);
  EXPECT_EQ(first.size() + second.size() - twice, 10u);
  EXPECT_EQ(server_->objectBytes(kBucket, "media/resumed.mp4"), bytes_);
}

}  // namespace
