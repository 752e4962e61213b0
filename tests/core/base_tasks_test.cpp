/*
 * Checks what the upload and download task base classes hold and do by themselves: defaults, the
 * error query, the traffic limit, the progress handler, the report timer and copying. Minimal
 * subclasses stub out the task operations, and a typed suite runs each test body once for either
 * subclass. Handlers count their calls through a shared pointer, whose use count also shows how
 * many copies of the handler are alive. The timer test replaces the nanosecond clock with a global
 * value for the length of a scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/monotonic_clock.h"
#include "orvmediaupload/OrvMediaUpload.h"

namespace {

// The smallest concrete tasks: they expose the base's shared members and
// nothing more.
class PlainUpload : public OrvBaseUpload {
 public:
  int32_t startUpload(const OrvUploadConfig&) override { return 0; }
  int32_t startUploadForLog(const OrvUploadConfig&) override { return 0; }
  int32_t pauseUpload() override { return 0; }
  int32_t resumeUpload() override { return 0; }
  int32_t stopUpload() override { return 0; }
  void reset() override {}
  using OrvBaseUpload::resetTime;
};

class PlainDownload : public OrvBaseDownload {
 public:
  int32_t startDownload(const OrvUploadConfig&) override { return 0; }
  int32_t pauseDownload() override { return 0; }
  int32_t resumeDownload() override { return 0; }
  int32_t stopDownload() override { return 0; }
  void reset() override {}
  using OrvBaseDownload::resetTime;
};

// Global because the clock hook is a plain function pointer and can't carry a value of its own.
uint64_t g_fake_ns = 0;
uint64_t FakeNanoseconds() { return g_fake_ns; }

// Holds the fake clock in place for one scope. The time is stored before the hook is installed, so
// the first read through the hook already gives the wanted value.
class ClockOverride {
 public:
  explicit ClockOverride(uint64_t ns) {
    g_fake_ns = ns;
    orv::SetNanosecondClockForTesting(&FakeNanoseconds);
  }
  ~ClockOverride() { orv::SetNanosecondClockForTesting(nullptr); }
};

// The lambda captures the token by value, so each live copy of the handler adds one to the token's
// use count, and each call adds one to the integer it points to.
OrvMediaUploadProgress CountedHandler(const std::shared_ptr<int>& token, void* userData) {
  OrvMediaUploadProgress progress;
  progress.handler = [token](const OrvUploadPrgInfo&, void*) { ++*token; };
  progress.userData = userData;
  return progress;
}

template <typename Task>
class BaseTaskTest : public ::testing::Test {};

using TaskTypes = ::testing::Types<PlainUpload, PlainDownload>;
TYPED_TEST_SUITE(BaseTaskTest, TaskTypes);

// The two bases name their error query differently. These overloads give the typed tests one name
// to call, chosen by the base class of the task.
int32_t ErrorInfo(OrvBaseUpload& task, std::string& code, std::string& message) {
  return task.getUploadErrorInfo(code, message);
}
int32_t ErrorInfo(OrvBaseDownload& task, std::string& code, std::string& message) {
  return task.getDownloadErrorInfo(code, message);
}

TYPED_TEST(BaseTaskTest, StartsEmpty) {
  TypeParam task;
  EXPECT_EQ(task.config_.threadNum, 3);
  // 8 * 1024 * 1024 bytes, which is 8 MiB.
  EXPECT_EQ(task.config_.partSize, 8388608);
  EXPECT_FALSE(task.progressHandler_.handler);
  EXPECT_EQ(task.progressHandler_.userData, nullptr);
  EXPECT_EQ(task.lastReportTime_, 0);
  EXPECT_EQ(task.bytesSinceReport_, 0);
}

TYPED_TEST(BaseTaskTest, BaseErrorQueryKeepsNothing) {
  TypeParam task;
  // Both strings start non-empty, so the test sees whether the query clears them even though it
  // returns -1.
  std::string code = "stale code";
  std::string message = "stale message";
  EXPECT_EQ(ErrorInfo(task, code, message), -1);
  EXPECT_TRUE(code.empty());
  EXPECT_TRUE(message.empty());
}

TYPED_TEST(BaseTaskTest, TrafficLimitStoresAllSixtyFourBits) {
  struct Case {
    uint64_t limit;
    int64_t stored;
  };
  // The bits must survive the move from unsigned to signed: UINT64_MAX has all bits set and reads
  // back as -1. 0x100000000 needs bit 32, so a detour through a 32-bit integer would store 0
  // instead.
  const Case cases[] = {
      {0, 0},           {1, 1},
      {4096, 4096},     {0x7fffffffffffffffULL, INT64_MAX},
      {UINT64_MAX, -1}, {0x100000000ULL, 0x100000000LL},
  };
  for (const Case& c : cases) {
    TypeParam task;
    task.setTrafficLimit(c.limit);
    EXPECT_EQ(task.config_.limitSpeed, c.stored) << "limit " << c.limit;
    EXPECT_EQ(task.config_.threadNum, 3) << "nothing else changes";
  }
}

TYPED_TEST(BaseTaskTest, NewHandlerReplacesAndReleasesTheOld) {
  TypeParam task;
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  int context = 0;
  // The temporary handler is gone once the statement ends, leaving two owners: the local variable
  // and the task's copy.
  task.setProgressHander(CountedHandler(first, &context));
  EXPECT_EQ(first.use_count(), 2) << "the task keeps its own copy";
  EXPECT_EQ(task.progressHandler_.userData, &context);
  task.setProgressHander(CountedHandler(second, nullptr));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 2);
  EXPECT_EQ(task.progressHandler_.userData, nullptr);
  // An empty progress object removes the handler, which must also drop the last captured token so
  // that nothing of the caller's stays alive.
  task.setProgressHander(OrvMediaUploadProgress());
  EXPECT_FALSE(task.progressHandler_.handler);
  EXPECT_EQ(second.use_count(), 1);
}

TYPED_TEST(BaseTaskTest, ResetTimeReadsMonotonicMillisecondsAndClearsBytes) {
  struct Case {
    uint64_t ns;
    int64_t ms;
  };
  // Milliseconds are cut, not rounded: 999999 ns gives 0 and 1000000 ns gives 1. The last value,
  // 123456789012345 / 1000000, gives 123456789.
  const Case cases[] = {{0, 0}, {999999, 0}, {1000000, 1}, {123456789012345ULL, 123456789}};
  for (const Case& c : cases) {
    ClockOverride clock(c.ns);
    TypeParam task;
    // Any non-zero count would do; it makes the clearing by resetTime visible.
    task.bytesSinceReport_ = 77;
    task.resetTime();
    EXPECT_EQ(task.lastReportTime_, c.ms) << "ns " << c.ns;
    EXPECT_EQ(task.bytesSinceReport_, 0);
  }
}

TYPED_TEST(BaseTaskTest, CopiesCarryConfigurationHandlerAndCounters) {
  auto token = std::make_shared<int>(0);
  int context = 0;
  TypeParam source;
  source.config_.bucket = "media";
  source.config_.limitSpeed = 64;
  source.setProgressHander(CountedHandler(token, &context));
  source.lastReportTime_ = 1000;
  source.bytesSinceReport_ = 2048;

  TypeParam constructed(source);
  // Built empty and then assigned, so the copy assignment is tested apart from the copy
  // constructor above.
  TypeParam assigned;
  assigned = source;
  for (TypeParam* copy : {&constructed, &assigned}) {
    EXPECT_EQ(copy->config_.bucket, "media");
    EXPECT_EQ(copy->config_.limitSpeed, 64);
    EXPECT_EQ(copy->progressHandler_.userData, &context);
    EXPECT_EQ(copy->lastReportTime_, 1000);
    EXPECT_EQ(copy->bytesSinceReport_, 2048);
  }
  // The four owners are the local token and the handlers of source, constructed and assigned.
  EXPECT_EQ(token.use_count(), 4) << "each copy owns a duplicate of the target";
  // Calling one copy's handler raises the shared integer, since the copies duplicate the pointer
  // and not the number behind it.
  assigned.progressHandler_.handler(OrvUploadPrgInfo(), nullptr);
  EXPECT_EQ(*token, 1);
}

}  // namespace
