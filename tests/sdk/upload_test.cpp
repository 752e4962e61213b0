// The upload and log-upload starts against the local server: every result
// code from a real cause, the error record kept afterwards, the settings the
// server sees, the log lines and the progress the host receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvmediaupload/OrvOssSDKUpload.h"
#include "support/log_capture.h"
#include "support/oss_server.h"
#include "support/time_scale.h"
#include "task_configs.h"
#include "transfer_harness.h"

namespace {

using namespace orvtest;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
  }

  // A local file of `size` seeded random bytes; returns its bytes.
  std::string makeFile(const std::string& name, size_t size, uint32_t seed = 1) {
    const std::string path = dir_.path() + "/" + name;
    writeRandomFile(path, size, seed);
    return readFile(path);
  }
  OrvUploadConfig job(const std::string& file, const std::string& key) {
    OrvUploadConfig config = serverJob(*server_, key);
    config.filePath = dir_.path() + "/" + file;
    return config;
  }
  std::string errorCode(OrvOssSDKUpload& task) {
    std::string code, message;
    EXPECT_EQ(task.getUploadErrorInfo(code, message), 0);
    return code;
  }
  std::string errorMessage(OrvOssSDKUpload& task) {
    std::string code, message;
    EXPECT_EQ(task.getUploadErrorInfo(code, message), 0);
    return message;
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
};

TEST_F(UploadTest, UploadsByteIdenticalObjectsAndReportsCompletionExactly) {
  struct Case {
    const char* name;
    size_t size;
    int64_t partSize;
  };
  const Case cases[] = {
      {"empty file", 0, 0},
      {"single request", 300 * 1024, 0},
      {"several parts", 5 * 102400 + 17, 102400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = makeFile("f.bin", c.size, static_cast<uint32_t>(c.size));
    OrvUploadConfig config = job("f.bin", std::string("obj/") + c.name);
    config.partSize = c.partSize;
    config.checkpointDir = dir_.path();
    ProgressLog progress;
    OrvOssSDKUpload task;
    task.setProgressHander(progress.handler());
    LogCapture log;

    ASSERT_EQ(task.startUpload(config), 0) << errorCode(task) << " " << errorMessage(task);
    EXPECT_EQ(server_->objectBytes(kBucket, config.objectKey), bytes);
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

    const std::vector<std::string> lines = log.Texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "config_.threadNum 3, limitSpeed 0");
    EXPECT_EQ(lines[1], "ResumableUploadObject fin");
  }
}

// What the host gets when the service turns the credentials down: -5 only for
// the three credential messages; a bad signature is an ordinary failure.
TEST_F(UploadTest, RejectedCredentialsGiveMinusFiveAndOtherRefusalsMinusFour) {
  struct Case {
    const char* name;
    std::string keyId, secret, token;
    int32_t result;
    std::string code, message;
  };
  const Case cases[] = {
      {"unknown key id", "NoSuchKeyId", kStsKeySecret, kStsToken, -5, "InvalidAccessKeyId",
       "The OSS Access Key Id you provided does not exist in our records."},
      {"invalid token", kStsKeyId, kStsKeySecret, "not-the-token", -5, "InvalidSecurityToken",
       "The security token you provided is invalid."},
      {"expired token", kExpiredKeyId, kExpiredKeySecret, kExpiredToken, -5, "SecurityTokenExpired",
       "The security token you provided has expired."},
      {"bad signature", kStsKeyId, "wrong-secret", kStsToken, -4, "SignatureDoesNotMatch", ""},
  };
  makeFile("f.bin", 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvUploadConfig config = job("f.bin", "obj");
    config.accessKeyId = c.keyId;
    config.accessKeySecret = c.secret;
    config.securityToken = c.token;
    LogCapture log;
    OrvOssSDKUpload task;
    EXPECT_EQ(task.startUpload(config), c.result);
    EXPECT_EQ(errorCode(task), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(errorMessage(task), c.message);
    }
    // The log upload reduces the same outcome the same way.
    OrvOssSDKUpload logTask;
    EXPECT_EQ(logTask.startUploadForLog(config), c.result);
    EXPECT_EQ(errorCode(logTask), c.code);

    // Neither the secret nor the token reaches a log line or the host's error texts.
    std::vector<std::string> texts = log.Texts();
    texts.push_back(errorMessage(task));
    texts.push_back(errorMessage(logTask));
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      EXPECT_EQ(text.find(c.token), std::string::npos) << text;
    }
  }
}

TEST_F(UploadTest, LocalAndTransportFailuresGiveMinusFour) {
  makeFile("multi.bin", 3 * 102400);
  struct Case {
    const char* name;
    std::function<void(OrvUploadConfig&)> spoil;
  };
  const Case cases[] = {
      {"missing local file", [&](OrvUploadConfig& c) { c.filePath = dir_.path() + "/absent.bin"; }},
      {"part size the layer refuses", [](OrvUploadConfig& c) { c.partSize = 1000; }},
      {"closed loopback port", [](OrvUploadConfig& c) { c.endpoint = refusingEndpoint(); }},
      {"missing bucket", [](OrvUploadConfig& c) { c.bucket = "no-such-bucket"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvUploadConfig config = job("multi.bin", "obj");
    c.spoil(config);
    OrvOssSDKUpload task;
    EXPECT_EQ(task.startUpload(config), -4);
    EXPECT_NE(errorCode(task), "");
    OrvOssSDKUpload logTask;
    EXPECT_EQ(logTask.startUploadForLog(config), -4);
    EXPECT_NE(errorCode(logTask), "");
  }
  // Nothing of the refused uploads reached the bucket.
  EXPECT_EQ(server_->stats()["parts"].size(), 0u);
}

TEST_F(UploadTest, StopBeforeStartSendsNothingAndTheNextStartRunsNormally) {
  const std::string bytes = makeFile("f.bin", 2000);
  const OrvUploadConfig config = job("f.bin", "obj");
  OrvOssSDKUpload task;
  task.stopUpload();
  server_->resetStats();
  EXPECT_EQ(task.startUpload(config), -6);
  EXPECT_TRUE(server_->stats()["requests"].empty()) << server_->stats().dump();
  EXPECT_EQ(task.startUpload(config), 0);
  EXPECT_EQ(server_->objectBytes(kBucket, "obj"), bytes);

  task.stopUpload();
  EXPECT_EQ(task.startUploadForLog(config), -6);
  EXPECT_EQ(task.startUploadForLog(config), 0);
}

// The error record belongs to the latest upload whose transfer ran: a
// refused job and a stop met before the transfer leave it alone.
TEST_F(UploadTest, ErrorRecordSurvivesRefusedJobsAndEarlyStops) {
  const std::string bytes = makeFile("f.bin", 2000);
  OrvUploadConfig bad = job("f.bin", "obj");
  bad.securityToken = "not-the-token";
  OrvOssSDKUpload task;
  ASSERT_EQ(task.startUpload(bad), -5);
  const std::string message = errorMessage(task);

  EXPECT_EQ(task.startUpload(OrvUploadConfig()), -1);
  EXPECT_EQ(errorMessage(task), message);
  EXPECT_EQ(task.startUploadForLog(OrvUploadConfig()), -1);
  EXPECT_EQ(errorMessage(task), message);
  task.stopUpload();
  EXPECT_EQ(task.startUpload(job("f.bin", "obj")), -6);
  EXPECT_EQ(errorMessage(task), message);
  task.stopUpload();
  EXPECT_EQ(task.startUploadForLog(job("f.bin", "obj")), -6);
  EXPECT_EQ(errorMessage(task), message);

  EXPECT_EQ(task.startUpload(job("f.bin", "obj")), 0);
  EXPECT_EQ(errorCode(task), "");
  EXPECT_EQ(errorMessage(task), "");
}

// Part size and thread count as the server sees them: the sizes of the parts
// that arrive and the most UploadPart requests in flight at once. The server
// paces each part of a threaded upload to about 0.7 s so that even slowly
// started threads overlap; a case with more parts than threads shows the cap.
TEST_F(UploadTest, PartSizeAndThreadCountReachTheServerOnlyWhenTheyDifferFromTheDefaults) {
  struct Case {
    const char* name;
    int64_t partSize;
    int32_t threadNum;
    size_t fileSize;
    uint64_t expectedPart;
    int64_t expectedPeak;
    bool alsoLogUpload;
  };
  const Case cases[] = {
      {"defaults", 8388608, 3, 3 * 8388608, 8388608, 3, false},
      {"zero keeps the defaults", 0, 0, 3 * 8388608 + 1000, 8388608, 3, false},
      {"negative keeps the defaults", -1, -5, 3 * 8388608, 8388608, 3, true},
      {"one thread, small parts", 102400, 1, 4 * 102400 + 10, 102400, 1, true},
      {"five threads", 204800, 5, 6 * 204800, 204800, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clearFaults();
    // A tenth of a second per part alone, 0.7 s per part beside others.
    // Sanitizer runs start threads slowly; their parts last longer instead.
    const int64_t pace =
        static_cast<int64_t>(c.expectedPart) * 10 / (c.expectedPeak == 1 ? 1 : 7) / orvtest::scaledMs(1);
    server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", pace}});
    makeFile("f.bin", c.fileSize, 7);
    OrvUploadConfig config = job("f.bin", std::string("obj/") + c.name);
    config.partSize = c.partSize;
    config.threadNum = c.threadNum;
    std::vector<int32_t (OrvOssSDKUpload::*)(const OrvUploadConfig&)> starts = {
        &OrvOssSDKUpload::startUpload};
    if (c.alsoLogUpload) starts.push_back(&OrvOssSDKUpload::startUploadForLog);
    for (auto start : starts) {
      server_->resetStats();
      OrvOssSDKUpload task;
      ASSERT_EQ((task.*start)(config), 0) << errorMessage(task);
      const auto stats = server_->stats();
      const auto& parts = stats["parts"];
      const size_t expectedCount = (c.fileSize + c.expectedPart - 1) / c.expectedPart;
      ASSERT_EQ(parts.size(), expectedCount) << stats.dump();
      for (const auto& part : parts) {
        if (part["partNumber"].get<int>() < static_cast<int>(expectedCount)) {
          EXPECT_EQ(part["size"].get<uint64_t>(), c.expectedPart);
        }
      }
      EXPECT_EQ(stats["peakConcurrentUploadParts"].get<int64_t>(), c.expectedPeak) << stats.dump();
    }
  }
}

TEST_F(UploadTest, LogUploadNeedsNoTokenAndIgnoresEveryLimit) {
  const std::string bytes = makeFile("app.log", 2 * 1024 * 1024);
  OrvUploadConfig config = job("app.log", "logs/app.log");
  config.accessKeyId = kPlainKeyId;
  config.accessKeySecret = kPlainKeySecret;
  config.securityToken = "";
  // At 100 KiB/s two MiB would take twenty seconds.
  config.limitSpeed = 100;

  OrvOssSDKUpload task;
  EXPECT_EQ(task.startUpload(config), -1) << "the upload requires a token";
  LogCapture log;
  const auto began = SteadyClock::now();
  ASSERT_EQ(task.startUploadForLog(config), 0) << errorMessage(task);
  EXPECT_LT(msSince(began), 5000);
  EXPECT_EQ(server_->objectBytes(kBucket, "logs/app.log"), bytes);
  EXPECT_TRUE(log.Texts().empty());
  // The log upload left the task without a limiter: this only stores.
  task.setTrafficLimit(1);
  EXPECT_EQ(task.config_.limitSpeed, 1);
}

TEST_F(UploadTest, LimitSetDuringALogUploadDoesNotSlowIt) {
  // Thirty parts one at a time, each paced by the server to about 0.1 s, so
  // the upload lasts about 3 s: long enough for a limit of 1 KiB/s, set at
  // the first report, to show if it were applied.
  server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 1024 * 1024}});
  const std::string bytes = makeFile("app.log", 30 * 102400);
  OrvUploadConfig config = job("app.log", "logs/app.log");
  config.partSize = 102400;
  config.threadNum = 1;
  OrvOssSDKUpload task;
  ProgressLog progress;
  task.setProgressHander(progress.handler([&](const OrvUploadPrgInfo&, size_t index) {
    if (index == 0) task.setTrafficLimit(1);
  }));
  BackgroundStart start([&] { return task.startUploadForLog(config); });
  const bool finished = start.waitFor(15000);
  if (!finished) task.stopUpload();
  EXPECT_TRUE(finished) << "the limit slowed the log upload";
  ASSERT_EQ(start.result(), 0) << errorMessage(task);
  ASSERT_GE(progress.entries().size(), 2u);
  EXPECT_LT(progress.entries().front().info.transferredSize, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(server_->objectBytes(kBucket, "logs/app.log"), bytes);
}

}  // namespace
