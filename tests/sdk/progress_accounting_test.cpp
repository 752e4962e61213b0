/*
 * Checks when AccountProgress issues a progress report and what numbers it holds, with a fake
 * clock in place of real waiting. Each table case replays its steps in order against two
 * variables, the last report time and the bytes since then, which AccountProgress updates by
 * reference, so a step's result depends on the ones before it. A second test runs the same
 * accounting with no handler set.
 */
#include "sdk/progress_accounting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_clock.h"

namespace {

using orvtest::FakeClock;

struct Report {
  int64_t transferred;
  int64_t total;
  int64_t remainingTime;
  int64_t speed;
  float progress;
};

// One progress step of the client layer, at a fake-clock time, and the report
// it must produce (or none).
struct Step {
  int64_t atMs;
  // Bytes new in this call. They add up to the speed, while transferred alone gives progress and
  // the bytes still to go.
  uint32_t increment;
  int64_t transferred;
  int64_t total;
  bool reports;
  Report expected;
};

struct Case {
  std::string name;
  int64_t handlerTakesMs;  // the fake clock moves this far while the handler runs
  std::vector<Step> steps;
};

// Fills the expected slot of steps that report nothing; the loop moves on before comparing it.
constexpr Report kNone{0, 0, 0, 0, 0.0f};

class ProgressAccountingTest : public ::testing::Test {
 protected:
  FakeClock clock_;
};

TEST_F(ProgressAccountingTest, ReportsFollowTheThrottleAndTheArithmetic) {
  // Speed is the bytes since the last report times 1000 over the elapsed milliseconds, and the
  // time left is the remaining bytes over that speed, both truncated. So 1000 bytes in 1500 ms
  // give 666, and 3000 left over 666 give 4. A report is due after 1000 ms or on completion, and a
  // completing one carries zero for both.
  const std::vector<Case> cases = {
      {"a transfer that ends within a second reports only at completion",
       0,
       {{300, 100, 100, 1000, false, kNone}, {600, 900, 1000, 1000, true, {1000, 1000, 0, 0, 1.0f}}}},
      {"calls 400 ms apart after a report count in the next one",
       0,
       {{999, 100, 100, 10000, false, kNone},
        {1000, 0, 100, 10000, true, {100, 10000, 99, 100, 0.01f}},
        {1400, 200, 300, 10000, false, kNone},
        {1800, 300, 600, 10000, false, kNone},
        {2000, 500, 1100, 10000, true, {1100, 10000, 8, 1000, 0.11f}}}},
      {"500 bytes over 1000 ms with 999 to go truncates the time left to 1",
       0,
       {{1000, 500, 1001, 2000, true, {1001, 2000, 1, 500, 0.5005f}}}},
      {"no bytes since the previous report gives no speed and no estimate",
       0,
       {{1000, 0, 0, 100, true, {0, 100, 0, 0, 0.0f}}}},
      {"a longer interval truncates the speed",
       0,
       {{1500, 1000, 1000, 4000, true, {1000, 4000, 4, 666, 0.25f}}}},
      {"every completing call reports, however soon",
       0,
       {{10, 5, 5, 5, true, {5, 5, 0, 0, 1.0f}},
        {20, 0, 5, 5, true, {5, 5, 0, 0, 1.0f}},
        {30, 0, 5, 5, true, {5, 5, 0, 0, 1.0f}}}},
      {"an empty object completes with progress 1", 0, {{5, 0, 0, 0, true, {0, 0, 0, 0, 1.0f}}}},
      {"a completion after a long interval still carries no speed",
       0,
       {{5000, 400, 400, 400, true, {400, 400, 0, 0, 1.0f}}}},
      {"time spent in the handler counts in no interval",
       700,
       {{1000, 100, 100, 10000, true, {100, 10000, 99, 100, 0.01f}},
        // The handler ran until 1700, so 2500 is only 800 ms into the interval.
        {2500, 100, 200, 10000, false, kNone},
        {2700, 100, 300, 10000, true, {300, 10000, 48, 200, 0.03f}}}},
      {"large files keep 64-bit arithmetic",
       0,
       {{1000, 4000000000u, 6000000000, 10000000000, true, {6000000000, 10000000000, 1, 4000000000, 0.6f}}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OrvUploadPrgInfo> reports;
    OrvMediaUploadProgress handler;
    handler.userData = &reports;
    const int64_t handlerTakesMs = c.handlerTakesMs;
    // Moving the clock inside the handler makes the time it takes visible to the accounting.
    handler.handler = [handlerTakesMs](const OrvUploadPrgInfo& info, void* userData) {
      static_cast<std::vector<OrvUploadPrgInfo>*>(userData)->push_back(info);
      FakeClock::advance(handlerTakesMs);
    };

    // The state resetTime leaves at a start made at time 0.
    FakeClock::set(0);
    int64_t lastReportTime = 0;
    int64_t bytesSinceReport = 0;

    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.atMs) + " ms");
      FakeClock::set(step.atMs);
      const size_t before = reports.size();
      orv::sdk::AccountProgress(lastReportTime, bytesSinceReport, handler, step.increment, step.transferred,
                                step.total);
      // Stops here on a mismatch, because reports.back() below needs at least one entry.
      ASSERT_EQ(reports.size(), before + (step.reports ? 1 : 0));
      if (!step.reports) continue;
      const OrvUploadPrgInfo& got = reports.back();
      EXPECT_EQ(got.transferredSize, step.expected.transferred);
      EXPECT_EQ(got.totalSize, step.expected.total);
      EXPECT_EQ(got.remainingTime, step.expected.remainingTime);
      EXPECT_EQ(got.speed, step.expected.speed);
      EXPECT_FLOAT_EQ(got.progress, step.expected.progress);
      EXPECT_EQ(bytesSinceReport, 0);
      // The interval restarts when the handler returns, not when the step began: a step at 1000
      // with a 700 ms handler leaves 1700.
      EXPECT_EQ(lastReportTime, step.atMs + c.handlerTakesMs);
    }
  }
}

TEST_F(ProgressAccountingTest, WithoutAHandlerReportsAreWorkedOutAndTheIntervalRestarts) {
  const OrvMediaUploadProgress silent;
  int64_t lastReportTime = 0;
  int64_t bytesSinceReport = 0;

  // 400 ms is short of a second, so the 300 bytes stay pending; at 1200 ms the interval is due and
  // both variables restart even though no handler receives the report.
  FakeClock::set(400);
  orv::sdk::AccountProgress(lastReportTime, bytesSinceReport, silent, 300, 300, 1000);
  EXPECT_EQ(bytesSinceReport, 300);
  EXPECT_EQ(lastReportTime, 0);

  FakeClock::set(1200);
  orv::sdk::AccountProgress(lastReportTime, bytesSinceReport, silent, 200, 500, 1000);
  EXPECT_EQ(bytesSinceReport, 0);
  EXPECT_EQ(lastReportTime, 1200);
}

}  // namespace
