// A start that runs out of memory while it builds its limiter, client or
// request lets std::bad_alloc reach the host, with the task still whole: its
// lock released, no pointer to a freed limiter kept, and the next start
// running normally. Every allocation of the start fails in turn.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "oss/OssClient.h"
#include "oss/OssOperations.h"
#include "support/failing_allocator.h"
#include "task_configs.h"

namespace {

using orvtest::completeJob;

// Runs `start` with its nth allocation failing, for n = 0, 1, ... until a
// start gets through; after each failure checks the task with `check`.
// Returns how many allocation points were tried.
long failEachAllocation(const std::function<int32_t()>& start, const std::function<void()>& check) {
  for (long n = 0; n < 100000; ++n) {
    int32_t result = 0;
    bool threw = false;
    orvtest::failAllocationAfter(n);
    try {
      result = start();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    orvtest::disarmAllocationFailure();
    if (!threw) {
      EXPECT_EQ(result, -6) << "after " << n << " failing points";
      return n;
    }
    check();
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "the start never got through";
  return 0;
}

// The upload and the live upload build the same limiter, client and request.
template <typename Task>
void expectStartLeavesTheTaskWhole() {
  Task task;
  OrvUploadConfig job = completeJob();
  job.limitSpeed = 100;
  // A first start leaves a client and a limiter for the next one to replace.
  task.stopUpload();
  ASSERT_EQ(task.startUpload(job), -6);

  const long points = failEachAllocation(
      [&] {
        task.stopUpload();
        return task.startUpload(job);
      },
      [&] {
        // Both take the lock and touch the limiter pointer: a lock left held
        // would hang here, a freed limiter would be written to.
        task.setTrafficLimit(7);
        task.reset();
      });
  EXPECT_GT(points, 0);
  ::testing::Test::RecordProperty("allocation_points", static_cast<int>(points));
}

TEST(AllocationFailureTest, UploadStartLeavesTheTaskWhole) {
  expectStartLeavesTheTaskWhole<OrvOssSDKUpload>();
}

TEST(AllocationFailureTest, LiveUploadStartLeavesTheTaskWhole) {
  expectStartLeavesTheTaskWhole<OrvOssSDKLiveUpload>();
}

TEST(AllocationFailureTest, LogUploadStartLeavesTheTaskWhole) {
  OrvOssSDKUpload task;
  const OrvUploadConfig job = completeJob();
  task.stopUpload();
  ASSERT_EQ(task.startUpload(job), -6);
  failEachAllocation(
      [&] {
        task.stopUpload();
        return task.startUploadForLog(job);
      },
      [&] {
        task.setTrafficLimit(7);
        task.reset();
      });
}

TEST(AllocationFailureTest, DownloadStartLeavesTheTaskWhole) {
  OrvOssSDKDownload task;
  OrvUploadConfig job = completeJob();
  job.limitSpeed = 100;
  task.stopDownload();
  ASSERT_EQ(task.startDownload(job), -6);
  failEachAllocation(
      [&] {
        task.stopDownload();
        return task.startDownload(job);
      },
      [&] {
        task.setTrafficLimit(7);
        task.reset();
      });
}

// A request that runs out of memory while it holds a pooled HTTP handle must
// give the handle back: a stop then wakes every handle still in use, and one
// freed but still listed would be touched (a sanitizer build reports it).
TEST(AllocationFailureTest, ARequestThatRunsOutOfMemoryGivesItsHandleBack) {
  namespace oss = AlibabaCloud::OSS;
  const std::string endpoint = orvtest::refusingEndpoint();
  long points = 0;
  for (long n = 0; n < 100000; ++n, ++points) {
    oss::ClientConfiguration configuration;
    configuration.maxErrorRetry = 0;
    oss::OssClient client(endpoint, "AKIDEXAMPLE", "secret-not-for-logs", configuration);
    bool threw = false;
    orvtest::failAllocationAfter(n);
    try {
      static_cast<void>(oss::HeadObject(client, "test-bucket", "media/clip.mp4"));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    orvtest::disarmAllocationFailure();
    client.DisableRequest();
    if (!threw) break;
  }
  EXPECT_GT(points, 0);
  RecordProperty("allocation_points", static_cast<int>(points));
}

}  // namespace
