#pragma once

// Speed-limit behaviour shared by the upload and the download task: each
// test binary instantiates it for one direction, so the two run in parallel.
// Rates are measured from the reports the host's handler receives, the
// client's own view of the bytes it has moved.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/oss_server.h"
#include "transfer_harness.h"
#include "support/time_scale.h"

namespace orvtest {

// What a direction provides: a task, a way to prepare `size` bytes for it,
// its start and stop.
template <typename Direction>
class LimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
  }

  // Runs one transfer of `size` bytes; `hook` runs in the handler at each
  // report. Returns the reports and the start's result; stops the transfer
  // once `stopAfterReports` reports have arrived (0: let it finish).
  struct Run {
    int32_t result = 0;
    std::vector<ProgressLog::Entry> reports;
    SteadyClock::time_point returnedAt;
    int64_t limitAfter = 0;
  };
  Run run(size_t size, const OrvUploadConfig& overrides, size_t stopAfterReports,
          std::function<void(typename Direction::Task&, size_t)> hook = {}) {
    Direction direction(*server_, dir_.path());
    OrvUploadConfig config = direction.prepare(size);
    config.limitSpeed = overrides.limitSpeed;
    config.threadNum = overrides.threadNum;
    config.partSize = overrides.partSize;

    typename Direction::Task task;
    ProgressLog progress;
    task.setProgressHander(progress.handler([&](const OrvUploadPrgInfo&, size_t index) {
      if (hook) hook(task, index);
    }));
    BackgroundStart start([&] { return Direction::start(task, config); });
    if (stopAfterReports > 0) {
      EXPECT_TRUE(progress.waitForReports(stopAfterReports, 30000));
      Direction::stop(task);
    }
    EXPECT_TRUE(start.waitFor(60000));
    Run out;
    out.result = start.result();
    out.reports = progress.entries();
    out.returnedAt = start.returnedAt();
    out.limitAfter = task.config_.limitSpeed;
    expectReportsPacedAndMonotonic(out.reports);
    return out;
  }

  static OrvUploadConfig settings(int64_t limitSpeed, int32_t threadNum = 1, int64_t partSize = 0) {
    OrvUploadConfig config;
    config.limitSpeed = limitSpeed;
    config.threadNum = threadNum;
    config.partSize = partSize;
    return config;
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
};

TYPED_TEST_SUITE_P(LimitTest);

// One request at 100 KiB/s, measured over five seconds after the first report.
TYPED_TEST_P(LimitTest, LimitHoldsOneRequestWithinFivePercent) {
  const auto run = this->run(2 * 1024 * 1024, this->settings(100), 7);
  ASSERT_EQ(run.result, -6);
  ASSERT_GE(run.reports.size(), 7u);
  // Reports come about a second apart; five intervals from the first one
  // leave out whatever the transfer did before its first second.
  const auto& first = run.reports[0];
  const auto& sixth = run.reports[5];
  const double seconds = std::chrono::duration<double>(sixth.at - first.at).count();
  ASSERT_GE(seconds, 4.9);
  const double rate = static_cast<double>(sixth.info.transferredSize - first.info.transferredSize) / seconds;
  EXPECT_NEAR(rate, 102400.0, 102400.0 * 0.05);
  this->RecordProperty("bytes_per_second", std::to_string(rate));
}

// Lifting the limit: the rest of a 6 MiB transfer, hours at 100 KiB/s, ends
// within a second of the change.
TYPED_TEST_P(LimitTest, ZeroLiftsALimitWithinASecond) {
  SteadyClock::time_point changedAt;
  const auto run = this->run(6 * 1024 * 1024, this->settings(100), 0, [&](auto& task, size_t index) {
    if (index == 0) {
      changedAt = SteadyClock::now();
      task.setTrafficLimit(0);
    }
  });
  ASSERT_EQ(run.result, 0);
  const int64_t liftedWithinMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(run.returnedAt - changedAt).count();
  EXPECT_LT(liftedWithinMs, orvtest::scaledMs(1000));
  this->RecordProperty("finished_ms_after_lift", std::to_string(liftedWithinMs));
  EXPECT_EQ(run.limitAfter, 0);
}

// Limiting an unlimited transfer. The server paces this one at 1 MiB/s so it
// lasts; the limits set are far below that pace. Only the low 32 bits of the
// value reach the limiter, while the task keeps the whole value.
TYPED_TEST_P(LimitTest, NewLimitSlowsAnUnlimitedTransferWithinASecond) {
  struct Case {
    uint64_t limit;
    double expectedBytesPerSecond;
  };
  const Case cases[] = {{50, 51200.0}, {(1ULL << 32) + 100, 102400.0}};
  this->server_->addFault(TypeParam::paceAll(1024 * 1024));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The limit changes at the second report, so the interval before it
    // shows the unlimited pace.
    SteadyClock::time_point changedAt;
    const auto run = this->run(24 * 1024 * 1024, this->settings(0), 6, [&](auto& task, size_t index) {
      if (index == 1) {
        changedAt = SteadyClock::now();
        task.setTrafficLimit(c.limit);
      }
    });
    ASSERT_EQ(run.result, -6);
    EXPECT_EQ(run.limitAfter, static_cast<int64_t>(c.limit));
    ASSERT_GE(run.reports.size(), 6u);
    const auto& first = run.reports[0];
    const auto& second = run.reports[1];
    const double before = static_cast<double>(second.info.transferredSize - first.info.transferredSize) /
                          std::chrono::duration<double>(second.at - first.at).count();
    EXPECT_GT(before, 4 * c.expectedBytesPerSecond) << "the transfer was slow before the change";
    const double rate = bytesPerSecond(run.reports, changedAt, 1000, 60000);
    EXPECT_NEAR(rate, c.expectedBytesPerSecond, c.expectedBytesPerSecond * 0.10);
    this->RecordProperty("bytes_per_second_after_" + std::to_string(c.limit), std::to_string(rate));
  }
}

REGISTER_TYPED_TEST_SUITE_P(LimitTest, LimitHoldsOneRequestWithinFivePercent, ZeroLiftsALimitWithinASecond,
                            NewLimitSlowsAnUnlimitedTransferWithinASecond);

}  // namespace orvtest
