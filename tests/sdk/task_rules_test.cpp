// Rules of the three start operations that hold before any byte moves:
// validity tests, the pending stop, the log lines and the stored limit.
// Every task here either fails its validity test or meets a stop left over
// from before the start, so no request is ever sent.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "support/log_capture.h"
#include "task_configs.h"

namespace {

using orvtest::completeJob;
using orvtest::LogCapture;

struct Field {
  const char* name;
  std::string OrvUploadConfig::*member;
};

const std::vector<Field> kUploadRequired = {
    {"accessKeyId", &OrvUploadConfig::accessKeyId},
    {"accessKeySecret", &OrvUploadConfig::accessKeySecret},
    {"endpoint", &OrvUploadConfig::endpoint},
    {"filePath", &OrvUploadConfig::filePath},
    {"bucket", &OrvUploadConfig::bucket},
    {"objectKey", &OrvUploadConfig::objectKey},
    {"securityToken", &OrvUploadConfig::securityToken},
};

const std::vector<Field> kLogUploadRequired = {
    {"accessKeyId", &OrvUploadConfig::accessKeyId}, {"accessKeySecret", &OrvUploadConfig::accessKeySecret},
    {"endpoint", &OrvUploadConfig::endpoint},       {"filePath", &OrvUploadConfig::filePath},
    {"bucket", &OrvUploadConfig::bucket},           {"objectKey", &OrvUploadConfig::objectKey},
};

const std::vector<Field> kDownloadRequired = {
    {"accessKeyId", &OrvUploadConfig::accessKeyId},
    {"accessKeySecret", &OrvUploadConfig::accessKeySecret},
    {"endpoint", &OrvUploadConfig::endpoint},
    {"checkpointDir", &OrvUploadConfig::checkpointDir},
    {"bucket", &OrvUploadConfig::bucket},
    {"objectKey", &OrvUploadConfig::objectKey},
    {"downloadFilePath", &OrvUploadConfig::downloadFilePath},
};

// Fields a start does not require: a job without them passes the test.
const std::vector<Field> kLogUploadOptional = {{"securityToken", &OrvUploadConfig::securityToken},
                                               {"checkpointDir", &OrvUploadConfig::checkpointDir}};
const std::vector<Field> kUploadOptional = {{"checkpointDir", &OrvUploadConfig::checkpointDir},
                                            {"downloadFilePath", &OrvUploadConfig::downloadFilePath}};
const std::vector<Field> kDownloadOptional = {{"filePath", &OrvUploadConfig::filePath},
                                              {"securityToken", &OrvUploadConfig::securityToken}};

// A missing field gives -1 without taking the lock or consuming the pending
// stop: the next valid start still meets that stop.
template <typename Task, typename Start>
void expectEachMissingFieldRefused(const std::vector<Field>& fields, Start start) {
  for (const Field& field : fields) {
    SCOPED_TRACE(std::string("without ") + field.name);
    Task task;
    LogCapture log;
    // A stop with no start running only leaves the request behind.
    if constexpr (std::is_same_v<Task, OrvOssSDKDownload>) {
      task.stopDownload();
    } else {
      task.stopUpload();
    }
    OrvUploadConfig job = completeJob();
    job.*field.member = "";
    job.limitSpeed = 42;
    EXPECT_EQ(start(task, job), -1);
    EXPECT_TRUE(log.Lines().empty());
    // The start copies the job before testing it.
    EXPECT_EQ(task.config_.limitSpeed, 42);
    EXPECT_EQ(start(task, completeJob()), -6) << "the pending stop was consumed by a refused start";
  }
}

int32_t runUpload(OrvOssSDKUpload& task, const OrvUploadConfig& job) { return task.startUpload(job); }
int32_t runLogUpload(OrvOssSDKUpload& task, const OrvUploadConfig& job) {
  return task.startUploadForLog(job);
}
int32_t runDownload(OrvOssSDKDownload& task, const OrvUploadConfig& job) { return task.startDownload(job); }
int32_t runLiveUpload(OrvOssSDKLiveUpload& task, const OrvUploadConfig& job) { return task.startUpload(job); }

TEST(TaskValidityTest, UploadRefusesEachMissingRequiredField) {
  expectEachMissingFieldRefused<OrvOssSDKUpload>(kUploadRequired, runUpload);
}

TEST(TaskValidityTest, LiveUploadRefusesEachMissingRequiredField) {
  expectEachMissingFieldRefused<OrvOssSDKLiveUpload>(kUploadRequired, runLiveUpload);
}

TEST(TaskValidityTest, LogUploadRefusesEachMissingRequiredField) {
  expectEachMissingFieldRefused<OrvOssSDKUpload>(kLogUploadRequired, runLogUpload);
}

TEST(TaskValidityTest, DownloadRefusesEachMissingRequiredField) {
  expectEachMissingFieldRefused<OrvOssSDKDownload>(kDownloadRequired, runDownload);
}

// A job without an optional field passes the validity test: with a stop
// pending, the start gets as far as its stop test and answers -6.
TEST(TaskValidityTest, OptionalFieldsMayBeEmpty) {
  for (const Field& field : kUploadOptional) {
    SCOPED_TRACE(std::string("upload without ") + field.name);
    OrvOssSDKUpload task;
    task.stopUpload();
    OrvUploadConfig job = completeJob();
    job.*field.member = "";
    EXPECT_EQ(task.startUpload(job), -6);
  }
  for (const Field& field : kLogUploadOptional) {
    SCOPED_TRACE(std::string("log upload without ") + field.name);
    OrvOssSDKUpload task;
    task.stopUpload();
    OrvUploadConfig job = completeJob();
    job.*field.member = "";
    EXPECT_EQ(task.startUploadForLog(job), -6);
  }
  for (const Field& field : kDownloadOptional) {
    SCOPED_TRACE(std::string("download without ") + field.name);
    OrvOssSDKDownload task;
    task.stopDownload();
    OrvUploadConfig job = completeJob();
    job.*field.member = "";
    EXPECT_EQ(task.startDownload(job), -6);
  }
}

TEST(TaskStopTest, ResetClearsAPendingStop) {
  OrvOssSDKUpload upload;
  upload.stopUpload();
  upload.reset();
  // The job names a local file that does not exist: the start runs its
  // transfer, which fails, instead of meeting the stop.
  EXPECT_EQ(upload.startUpload(completeJob()), -4);

  upload.stopUpload();
  EXPECT_EQ(upload.startUpload(completeJob()), -6);
  // The start that saw the stop cleared it.
  EXPECT_EQ(upload.startUpload(completeJob()), -4);
}

TEST(TaskLogTest, StartsLogThreadCountAndLowBitsOfTheLimitAtLevel600) {
  struct Case {
    int32_t threadNum;
    int64_t limitSpeed;
    std::string line;
  };
  const Case cases[] = {
      {3, 0, "config_.threadNum 3, limitSpeed 0"},
      {7, 100, "config_.threadNum 7, limitSpeed 100"},
      {0, (int64_t{1} << 32) + 100, "config_.threadNum 0, limitSpeed 100"},
      {-2, -3, "config_.threadNum -2, limitSpeed -3"},
      {16, 0xFFFFFFFFLL, "config_.threadNum 16, limitSpeed -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    OrvUploadConfig job = completeJob();
    job.threadNum = c.threadNum;
    job.limitSpeed = c.limitSpeed;
    {
      LogCapture log;
      OrvOssSDKUpload upload;
      upload.stopUpload();
      EXPECT_EQ(upload.startUpload(job), -6);
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 600);
      EXPECT_EQ(lines[0].text, c.line);
    }
    {
      LogCapture log;
      OrvOssSDKDownload download;
      download.stopDownload();
      EXPECT_EQ(download.startDownload(job), -6);
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, 600);
      EXPECT_EQ(lines[0].text, c.line);
    }
  }
}

TEST(TaskLogTest, LogUploadWritesNoLine) {
  LogCapture log;
  OrvOssSDKUpload upload;
  upload.stopUpload();
  OrvUploadConfig job = completeJob();
  job.limitSpeed = 100;
  EXPECT_EQ(upload.startUploadForLog(job), -6);
  EXPECT_EQ(upload.startUploadForLog(OrvUploadConfig()), -1);
  EXPECT_TRUE(log.Texts().empty());
}

TEST(TaskLimitTest, SetTrafficLimitStoresTheFullValueAndTheNextStartReplacesIt) {
  const uint64_t limits[] = {0, 50, (1ULL << 32) + 100, UINT64_MAX};
  for (uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    OrvOssSDKUpload upload;
    OrvOssSDKDownload download;
    upload.setTrafficLimit(limit);
    download.setTrafficLimit(limit);
    EXPECT_EQ(upload.config_.limitSpeed, static_cast<int64_t>(limit));
    EXPECT_EQ(download.config_.limitSpeed, static_cast<int64_t>(limit));

    OrvUploadConfig job;
    job.limitSpeed = 7;
    EXPECT_EQ(upload.startUpload(job), -1);
    EXPECT_EQ(download.startDownload(job), -1);
    EXPECT_EQ(upload.config_.limitSpeed, 7);
    EXPECT_EQ(download.config_.limitSpeed, 7);
  }
}

// A host may change the limit from any thread while a start takes over its
// job; ThreadSanitizer (scripts/sanitizers.sh) sees the copy of the job and
// the write of the limit when they are not both under the task's lock. The
// jobs miss a field, so every start ends at its validity test.
TEST(TaskLimitTest, TrafficLimitFromAnotherThreadDuringStarts) {
  OrvOssSDKUpload upload;
  OrvOssSDKDownload download;
  OrvOssSDKLiveUpload live;
  const struct {
    const char* name;
    std::function<int32_t(const OrvUploadConfig&)> start;
    std::function<void(uint64_t)> setLimit;
    const OrvUploadConfig* config;
  } cases[] = {
      {"upload", [&](const OrvUploadConfig& job) { return upload.startUpload(job); },
       [&](uint64_t limit) { upload.setTrafficLimit(limit); }, &upload.config_},
      {"log upload", [&](const OrvUploadConfig& job) { return upload.startUploadForLog(job); },
       [&](uint64_t limit) { upload.setTrafficLimit(limit); }, &upload.config_},
      {"download", [&](const OrvUploadConfig& job) { return download.startDownload(job); },
       [&](uint64_t limit) { download.setTrafficLimit(limit); }, &download.config_},
      {"live upload", [&](const OrvUploadConfig& job) { return live.startUpload(job); },
       [&](uint64_t limit) { live.setTrafficLimit(limit); }, &live.config_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> running{true};
    std::thread limiter([&] {
      for (uint64_t limit = 1; running.load(); ++limit) c.setLimit(limit);
    });
    OrvUploadConfig job = completeJob();
    job.bucket.clear();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(c.start(job), -1);
    running.store(false);
    limiter.join();
    c.setLimit(77);
    EXPECT_EQ(c.config->limitSpeed, 77);
  }
}

TEST(TaskControlsTest, FreshTasksReportNoErrorAndPauseResumeDoNothing) {
  OrvOssSDKUpload upload;
  OrvOssSDKDownload download;
  std::string code = "x";
  std::string message = "y";
  EXPECT_EQ(upload.getUploadErrorInfo(code, message), 0);
  EXPECT_EQ(code, "");
  EXPECT_EQ(message, "");
  code = "x";
  message = "y";
  EXPECT_EQ(download.getDownloadErrorInfo(code, message), 0);
  EXPECT_EQ(code, "");
  EXPECT_EQ(message, "");
  EXPECT_EQ(upload.pauseUpload(), 0);
  EXPECT_EQ(upload.resumeUpload(), 0);
  EXPECT_EQ(download.pauseDownload(), 0);
  EXPECT_EQ(download.resumeDownload(), 0);
  EXPECT_EQ(upload.stopUpload(), 0);
  EXPECT_EQ(download.stopDownload(), 0);
}

}  // namespace
