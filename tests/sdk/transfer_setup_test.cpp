/*
 * Checks how a job's settings reach the OSS client layer: part size, thread count and progress
 * callback on a request, then the client configuration built for a task, including its CA file.
 * Requests and configurations are only built and read back, and no transfer is started.
 */
#include "sdk/transfer_setup.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/portable.h"

namespace {

namespace oss = AlibabaCloud::OSS;

// Needed only for its address, which the test compares with the handler stored in each request.
void recordNothing(uint32_t, int64_t, int64_t, void*) {}

TEST(TransferSetupTest, OnlyAPositiveNonDefaultPartSizeOrThreadCountReachesTheRequest) {
  struct Case {
    int64_t partSize;
    int32_t threadNum;
    uint64_t expectedPartSize;
    uint32_t expectedThreads;
  };
  // Zero and negative values leave a request at 8388608 bytes and 3 threads. INT64_MIN matters
  // because converting it to the unsigned part size would give 2^63. A size of 1000 is handed on
  // as it is, so this step applies no minimum, and 1 << 40 shows that the size is not cut to 32
  // bits.
  const Case cases[] = {
      {8388608, 3, 8388608, 3}, {0, 0, 8388608, 3},
      {-1, -1, 8388608, 3},     {INT64_MIN, INT32_MIN, 8388608, 3},
      {1000, 1, 1000, 1},       {102400, 8, 102400, 8},
      {8388609, 4, 8388609, 4}, {int64_t{1} << 40, 64, uint64_t{1} << 40, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "partSize " << c.partSize << " threadNum " << c.threadNum);
    OrvUploadConfig job;
    job.partSize = c.partSize;
    job.threadNum = c.threadNum;
    int marker = 0;

    oss::UploadObjectRequest upload("b", "k", "/f", "/cp");
    orv::sdk::ApplyTransferSettings(upload, job, &recordNothing, &marker);
    EXPECT_EQ(upload.PartSize(), c.expectedPartSize);
    EXPECT_EQ(upload.ThreadNum(), c.expectedThreads);
    EXPECT_EQ(upload.TransferProgressRecord().Handler, &recordNothing);
    EXPECT_EQ(upload.TransferProgressRecord().UserData, &marker);

    oss::DownloadObjectRequest download("b", "k", "/t", "/cp");
    orv::sdk::ApplyTransferSettings(download, job, &recordNothing, &marker);
    EXPECT_EQ(download.PartSize(), c.expectedPartSize);
    EXPECT_EQ(download.ThreadNum(), c.expectedThreads);
    EXPECT_EQ(download.TransferProgressRecord().Handler, &recordNothing);
    EXPECT_EQ(download.TransferProgressRecord().UserData, &marker);
  }
}

TEST(TransferSetupTest, TaskConfigurationTurnsOffCrcAndCertificateSettingsOnly) {
  // The expected values come from a default-built configuration, not from literals, so the checks
  // follow the library if its defaults change.
  const oss::ClientConfiguration defaults;
  const int task_object = 0;
  const oss::ClientConfiguration task = orv::sdk::TaskClientConfiguration(&task_object);
  EXPECT_FALSE(task.enableCrc64);
  EXPECT_FALSE(task.verifySSL);
  EXPECT_EQ(task.sendRateLimiter, nullptr);
  EXPECT_EQ(task.recvRateLimiter, nullptr);
  EXPECT_EQ(task.scheme, defaults.scheme);
  EXPECT_EQ(task.connectTimeoutMs, defaults.connectTimeoutMs);
  EXPECT_EQ(task.requestTimeoutMs, defaults.requestTimeoutMs);
  EXPECT_EQ(task.maxErrorRetry, defaults.maxErrorRetry);
  EXPECT_EQ(task.proxyHost, defaults.proxyHost);
}

// A C host's file holds for its own task's start only; every other start
// takes the environment's, and none is set by default.
TEST(TransferSetupTest, TheCaFileOfAStartIsItsScopedOneElseTheEnvironments) {
  // Both hold 0; only their addresses differ, and the address is what ties a scoped file to its
  // task.
  const int task = 0, otherTask = 0;
  const struct {
    const char* name;
    const char* environment;  // null: unset
    const char* scoped;       // for task; "" names none
    const char* forTask;
    const char* forOtherTask;
  } cases[] = {
      {"nothing named", nullptr, "", "", ""},
      {"environment only", "/etc/company-ca.pem", "", "/etc/company-ca.pem", "/etc/company-ca.pem"},
      {"scoped only", nullptr, "/job/ca.pem", "/job/ca.pem", ""},
      {"scoped wins for its task", "/etc/company-ca.pem", "/job/ca.pem", "/job/ca.pem", "/etc/company-ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.environment != nullptr) {
      orvtest::setEnv(orv::sdk::kCaFileVariable, c.environment);
    } else {
      // Clears what an earlier case or the calling shell may have set.
      orvtest::unsetEnv(orv::sdk::kCaFileVariable);
    }
    {
      // The scoped file applies while this object lives, so the inner braces must close before the
      // check that follows them.
      orv::sdk::ScopedStartCaFile scoped(&task, c.scoped);
      EXPECT_EQ(orv::sdk::TaskClientConfiguration(&task).extraCaFile, c.forTask);
      EXPECT_EQ(orv::sdk::TaskClientConfiguration(&otherTask).extraCaFile, c.forOtherTask);
    }
    // With the scope gone, the task falls back to the environment: in the last case from
    // /job/ca.pem to /etc/company-ca.pem.
    EXPECT_EQ(orv::sdk::TaskClientConfiguration(&task).extraCaFile, c.environment ? c.environment : "");
  }
  orvtest::unsetEnv(orv::sdk::kCaFileVariable);
}

}  // namespace
