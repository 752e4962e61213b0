#include "tool/output_parser.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orvmediaupload/OrvOssUtilUpload.h"
#include "support/log_capture.h"
#include "support/portable.h"

namespace {

class ParserProbe : public OrvOssUtilUpload {
 public:
  using OrvOssUtilUpload::parseOssUtilResult;
};

struct ParseCase {
  const char* chunk;
  bool accepted;
  int64_t totalSize;
  int64_t okSize;
  double percent;
  double speed;
  // The report the runner makes of it (accepted chunks only).
  int64_t remainingTime;
  int64_t reportSpeed;
  float progress;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

const ParseCase kParseCases[] = {
    {"size: 2,048. OK size: 1,024, Progress: 50.000%, Speed: 0.50KB/s", true, 2048, 1024, 50.0, 512.0, 2, 512,
     0.5f},
    {"x size: 4096. OK size: 1024, Progress: 25%, Speed: 1KB/s y", true, 4096, 1024, 25.0, 1024.0, 3, 1024,
     0.25f},
    {"size: 2,097,152. OK size: 2,097,152, Progress: 100.000%, Speed: 0.00KB/s", true, 2097152, 2097152,
     100.0, 0.0, 0, 0, 1.0f},
    // "size: " is first found inside "OK size: ": total reads the done figure.
    {"OK size: 100, Progress: 10.0%, Speed: 1.00KB/s", true, 100, 100, 10.0, 1024.0, 0, 1024, 0.1f},
    {"\rTotal num: 1, size: 2,097,152. OK size: 1,048,576, Progress: 50.000%, Speed: 512.00KB/s", true,
     2097152, 1048576, 50.0, 524288.0, 2, 524288, 0.5f},
    // Two statements: the first occurrence of every marker decides.
    {"size: 10. OK size: 1, Progress: 10%, Speed: 1KB/s\rsize: 20. OK size: 2, Progress: 20%, Speed: 2KB/s",
     true, 10, 1, 10.0, 1024.0, 0, 1024, 0.1f},
    // "KB/s" before the speed marker: the speed field runs to the end.
    {"KB/s size: 10. OK size: 5, Progress: 50%, Speed: 2.5 and more", true, 10, 5, 50.0, 2560.0, 0, 2560,
     0.5f},
    // Thousands separators go from sizes and speed, not from the percentage.
    {"size: 1. OK size: 1, Progress: 1,5%, Speed: 1,024.50KB/s", true, 1, 1, 1.0, 1049088.0, 0, 1049088,
     0.01f},
    // More done than total: negative time left, not clamped.
    {"size: 1024. OK size: 4096, Progress: 100%, Speed: 1KB/s", true, 1024, 4096, 100.0, 1024.0, -3, 1024,
     1.0f},
    // Unreadable numbers are zeros, not a rejection.
    {"size: abc. OK size: , Progress: x%, Speed: KB/s", true, 0, 0, 0.0, 0.0, 0, 0, 0.0f},
    // Fractions and units: only the whole leading number counts.
    {"size: 1.5MB. OK size: 7 bytes, Progress: 3%, Speed: 1KB/s", true, 1, 7, 3.0, 1024.0, 0, 1024, 0.03f},
    {"size: -5. OK size: +3, Progress: 0%, Speed: 0KB/s", true, -5, 3, 0.0, 0.0, 0, 0, 0.0f},
    // Past the 64-bit range: the nearest limit.
    {"size: 99999999999999999999. OK size: 0, Progress: 0%, Speed: 0KB/s", true, kMax, 0, 0.0, 0.0, 0, 0,
     0.0f},
    {"size: 100. OK size: 50, Progress: 50%", false, 0, 0, 0, 0, 0, 0, 0},
    {"size: 100. OK size: 50, Progress: 50%, Speed: 1", false, 0, 0, 0, 0, 0, 0, 0},
    {"Succeed: Total num: 1, size: 2,097,152. OK num: 1(upload 1 files).", false, 0, 0, 0, 0, 0, 0, 0},
    {"", false, 0, 0, 0, 0, 0, 0, 0},
};

TEST(ToolOutputParser, ReadsStatementsAndMakesReports) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string("chunk: \"") + c.chunk + "\"");
    // Sentinels show that a rejected chunk leaves the outputs alone.
    int64_t total = -77;
    int64_t done = -77;
    double percent = -77;
    double speed = -77;
    ASSERT_EQ(orv::tool::ParseProgressStatement(c.chunk, total, done, percent, speed), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(total, -77);
      EXPECT_EQ(done, -77);
      EXPECT_EQ(percent, -77);
      EXPECT_EQ(speed, -77);
      continue;
    }
    EXPECT_EQ(total, c.totalSize);
    EXPECT_EQ(done, c.okSize);
    EXPECT_DOUBLE_EQ(percent, c.percent);
    EXPECT_DOUBLE_EQ(speed, c.speed);
    const OrvUploadPrgInfo report = orv::tool::MakeProgressReport(total, done, percent, speed);
    EXPECT_EQ(report.transferredSize, c.okSize);
    EXPECT_EQ(report.totalSize, c.totalSize);
    EXPECT_EQ(report.remainingTime, c.remainingTime);
    EXPECT_EQ(report.speed, c.reportSpeed);
    EXPECT_FLOAT_EQ(report.progress, c.progress);
  }
}

TEST(ToolOutputParser, ExtremeSpeedsNeverBreakTheReport) {
  struct Case {
    const char* chunk;
    int64_t remainingTime;
    int64_t speed;
  };
  const Case cases[] = {
      {"size: 10. OK size: 0, Progress: 0%, Speed: nanKB/s", 0, 0},
      {"size: 10. OK size: 0, Progress: 0%, Speed: infKB/s", 0, kMax},
      {"size: 9223372036854775807. OK size: 0, Progress: 0%, Speed: 1e-300KB/s", kMax, 0},
      {"size: -9223372036854775808. OK size: 9223372036854775807, Progress: 0%, Speed: 1KB/s", 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    int64_t total = 0, done = 0;
    double percent = 0, speed = 0;
    ASSERT_TRUE(orv::tool::ParseProgressStatement(c.chunk, total, done, percent, speed));
    const OrvUploadPrgInfo report = orv::tool::MakeProgressReport(total, done, percent, speed);
    EXPECT_EQ(report.remainingTime, c.remainingTime);
    EXPECT_EQ(report.speed, c.speed);
  }
}

// Hosts set their users' locale; a comma decimal mark must not change what
// "0.50KB/s" means. The build generates de_DE.UTF-8 under LOCPATH when it can.
TEST(ToolOutputParser, ReadsTheSameUnderACommaDecimalLocale) {
  // The calling thread's locale is what plain strtod would follow.
  int64_t total = 0, done = 0;
  double percent = 0, speed = 0;
  bool accepted = false;
  {
    orvtest::CommaDecimalLocale german;
    if (!german.ok()) GTEST_SKIP() << "no comma-decimal locale on this machine";
    accepted = orv::tool::ParseProgressStatement(
        "size: 2,048. OK size: 1,024, Progress: 12.500%, Speed: 0.50KB/s", total, done, percent, speed);
  }
  ASSERT_TRUE(accepted);
  EXPECT_EQ(total, 2048);
  EXPECT_DOUBLE_EQ(percent, 12.5);
  EXPECT_DOUBLE_EQ(speed, 512.0);
}

TEST(ToolOutputParser, MemberLogsWhatItRejects) {
  orvtest::LogCapture log;
  ParserProbe task;
  int64_t total = 5, done = 6;
  double percent = 7, speed = 8;
  EXPECT_FALSE(task.parseOssUtilResult("size: 100. OK size: 50, Progress: 50%", total, done, percent, speed));
  EXPECT_FALSE(task.parseOssUtilResult("", total, done, percent, speed));
  // A chunk is logged as text, never used as a format.
  EXPECT_FALSE(task.parseOssUtilResult("100%s%n", total, done, percent, speed));
  EXPECT_EQ(log.Count("Can't ParseOssUtilResult size: 100. OK size: 50, Progress: 50%"), 1u);
  EXPECT_EQ(log.Count("Can't ParseOssUtilResult "), 1u);
  EXPECT_EQ(log.Count("Can't ParseOssUtilResult 100%s%n"), 1u);
  EXPECT_EQ(total, 5);
  EXPECT_TRUE(task.parseOssUtilResult("size: 2. OK size: 1, Progress: 50%, Speed: 1KB/s", total, done,
                                      percent, speed));
  EXPECT_EQ(total, 2);
  EXPECT_EQ(log.Texts().size(), 3u);
}

}  // namespace
