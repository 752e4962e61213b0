#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/conversions.h"
#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "platform/executable.h"
#include "support/log_capture.h"
#include "support/portable.h"
#include "support/time_scale.h"
#include "tool/cp_command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

class ToolTask : public OrvOssUtilUpload {
 public:
  using OrvOssUtilUpload::runExe;

  ToolTask() {
    OrvMediaUploadProgress progress;
    progress.handler = [this](const OrvUploadPrgInfo& info, void* userData) {
      reports.push_back(info);
      userDataSeen = userData;
    };
    progress.userData = &reports;
    setProgressHander(progress);
  }

  std::vector<OrvUploadPrgInfo> reports;
  void* userDataSeen = nullptr;

  std::pair<std::string, std::string> Error() {
    std::string code, message;
    EXPECT_EQ(getUploadErrorInfo(code, message), 0);
    return {code, message};
  }
};

std::string FakeToolLine(const std::string& mode, const std::vector<std::string>& args = {}) {
  std::string line = orv::tool::QuoteProgramPath(ORV_FAKE_TOOL_PATH) + " " + mode;
  for (const std::string& arg : args) line += " " + orv::tool::QuoteArgument(arg);
  return line;
}

int32_t RunLine(ToolTask& task, const std::string& line, std::string* output = nullptr) {
  std::string accepted;
  const int32_t result = task.runExe(string2wstring(line), accepted);
  if (output) *output = accepted;
  return result;
}

void ExpectReport(const OrvUploadPrgInfo& r, int64_t done, int64_t total, int64_t remaining, int64_t speed,
                  float progress) {
  EXPECT_EQ(r.transferredSize, done);
  EXPECT_EQ(r.totalSize, total);
  EXPECT_EQ(r.remainingTime, remaining);
  EXPECT_EQ(r.speed, speed);
  EXPECT_FLOAT_EQ(r.progress, progress);
}

// Polls (bounded) until the captured log holds a line containing text.
bool WaitForLog(orvtest::LogCapture& log, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    if (log.AnyContains(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

unsigned long PidAfter(orvtest::LogCapture& log, const std::string& label) {
  for (const std::string& line : log.Texts()) {
    const size_t at = line.find(label);
    if (at != std::string::npos) return std::strtoul(line.c_str() + at + label.size(), nullptr, 10);
  }
  return 0;
}

unsigned long ReadyPid(orvtest::LogCapture& log) { return PidAfter(log, "ready pid="); }

// The process the fake tool left outside its group; ended by the test, since
// no stop of the task can reach it.
class DetachedHolder {
 public:
  explicit DetachedHolder(orvtest::LogCapture& log) : log_(log) {}
  ~DetachedHolder() {
    const unsigned long pid = PidAfter(log_, "detached pid=");
    if (pid > 0) orvtest::endProcess(pid);
  }

 private:
  orvtest::LogCapture& log_;
};

TEST(ToolRunner, SilentToolFailsWithAnEmptyMessage) {
  orvtest::LogCapture log;
  ToolTask task;
  std::string output = "kept";
  EXPECT_EQ(task.runExe(string2wstring(FakeToolLine("silent-exit")), output), -1);
  EXPECT_EQ(output, "kept");
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"92", ""}));
  EXPECT_TRUE(task.reports.empty());
  EXPECT_EQ(log.Count("ossutil output ReadFile Failed"), 1u);
}

TEST(ToolRunner, SucceedSplitAcrossTwoReadsStillCounts) {
  ToolTask task;
  EXPECT_EQ(RunLine(task, FakeToolLine("print", {"...Succ", "eed\n"})), 0);
  // No statement was ever accepted: the final report is all zeros but done.
  ASSERT_EQ(task.reports.size(), 1u);
  ExpectReport(task.reports[0], 0, 0, 0, 0, 1.0f);
  EXPECT_EQ(task.userDataSeen, &task.reports);
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"", ""}));
}

TEST(ToolRunner, StatementSplitAcrossReadsIsRejected) {
  orvtest::LogCapture log;
  ToolTask task;
  std::string output;
  EXPECT_EQ(
      RunLine(task, FakeToolLine("print", {"size: 100. OK size: 50, Progress: 50%", ", Speed: 1KB/s\n"}),
              &output),
      -1);
  EXPECT_TRUE(task.reports.empty());
  EXPECT_EQ(output, "");
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{
                              "92", "size: 100. OK size: 50, Progress: 50%, Speed: 1KB/s\n"}));
  EXPECT_EQ(log.Count("Can't ParseOssUtilResult size: 100. OK size: 50, Progress: 50%"), 1u);
  EXPECT_EQ(log.Count("Can't ParseOssUtilResult , Speed: 1KB/s\n"), 1u);
}

TEST(ToolRunner, OneReportPerAcceptedChunkThenTheFinalOne) {
  orvtest::LogCapture log;
  ToolTask task;
  const std::string twoStatements =
      "\rTotal num: 1, size: 2,048. OK size: 1,024, Progress: 50.000%, Speed: 0.50KB/s"
      "\rTotal num: 1, size: 2,048. OK size: 1,536, Progress: 75.000%, Speed: 0.50KB/s";
  const std::string later =
      "\rTotal num: 1, size: 1,048,576. OK size: 1,048,576, Progress: 100.000%, Speed: 4.00KB/s";
  std::string output;
  EXPECT_EQ(
      RunLine(task, FakeToolLine("print", {twoStatements, "\nnoise\n", later, "\nSucceed: Total num: 1\n"}),
              &output),
      0);
  ASSERT_EQ(task.reports.size(), 3u);
  ExpectReport(task.reports[0], 1024, 2048, 2, 512, 0.5f);
  ExpectReport(task.reports[1], 1048576, 1048576, 0, 4096, 1.0f);
  // Final: the last accepted total as both sizes, nothing left, no speed.
  ExpectReport(task.reports[2], 1048576, 1048576, 0, 0, 1.0f);
  EXPECT_EQ(output, twoStatements + later);
  EXPECT_EQ(log.Count("ossutil output in OrvOssUtilUpload \nnoise\n"), 1u);
}

TEST(ToolRunner, StopDuringASilentToolReturnsAtOnceAndLeavesNoProcess) {
  orvtest::LogCapture log;
  ToolTask task;
  auto run = std::async(std::launch::async, [&] { return RunLine(task, FakeToolLine("hello-wait")); });
  ASSERT_TRUE(WaitForLog(log, "ready pid="));
  const unsigned long tool = ReadyPid(log);
  ASSERT_GT(tool, 0u);
  const auto stopAt = Clock::now();
  EXPECT_EQ(task.stopUpload(), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto took = Clock::now() - stopAt;
  EXPECT_EQ(run.get(), -6);
  EXPECT_LT(took, orvtest::scaled(std::chrono::milliseconds(200)));
  EXPECT_TRUE(orvtest::processGone(tool));  // ended and reaped
  EXPECT_EQ(log.Count("stopUpload in OrvOssUtilUpload processid is " + std::to_string(tool)), 1u);
  const size_t stops = log.Count("runExe stop ");
  EXPECT_TRUE(stops == 1u || stops == 2u) << stops;
  // The stop outlives the run until reset.
  EXPECT_EQ(RunLine(task, FakeToolLine("print", {"Succeed"})), -1);
  task.reset();
  EXPECT_EQ(RunLine(task, FakeToolLine("print", {"Succeed"})), 0);
}

// A process the tool started in a session of its own keeps the output open
// after the tool has gone; neither a stop nor the tool's end may wait for it.
TEST(ToolRunner, StopEndsTheRunWhateverHoldsTheOutput) {
  orvtest::LogCapture log;
  DetachedHolder holder(log);
  ToolTask task;
  auto run = std::async(std::launch::async, [&] { return RunLine(task, FakeToolLine("detach-wait")); });
  ASSERT_TRUE(WaitForLog(log, "ready pid="));
  const unsigned long tool = ReadyPid(log);
  const auto stopAt = Clock::now();
  EXPECT_EQ(task.stopUpload(), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), -6);
  EXPECT_LT(Clock::now() - stopAt, orvtest::scaled(std::chrono::milliseconds(300)));
  EXPECT_TRUE(orvtest::processGone(tool));
}

TEST(ToolRunner, ToolThatEndedLeavingItsOutputHeldEndsTheRunAfterTheGrace) {
  orvtest::LogCapture log;
  DetachedHolder holder(log);
  ToolTask task;
  const auto startedAt = Clock::now();
  EXPECT_EQ(RunLine(task, FakeToolLine("detach",
                                       {"size: 8. OK size: 8, Progress: 100%, Speed: 1KB/s", "\nSucceed\n"})),
            0);
  // The grace is one second; the holder would keep the output open for 30.
  EXPECT_LT(Clock::now() - startedAt, orvtest::scaled(std::chrono::milliseconds(3000)));
  ASSERT_EQ(task.reports.size(), 2u);
  ExpectReport(task.reports[1], 8, 8, 0, 0, 1.0f);
  EXPECT_TRUE(log.AnyContains("ms after the tool ended"));
}

// A tool that exits and leaves a child running: the child ends with the run,
// whether it kept the output open or not.
TEST(ToolRunner, AChildTheToolLeftBehindEndsWithTheRun) {
  for (const char* holder : {"shared", "quiet"}) {
    SCOPED_TRACE(holder);
    orvtest::LogCapture log;
    ToolTask task;
    EXPECT_EQ(RunLine(task, FakeToolLine("leave-child", {holder, "Succeed\n"})), 0);
    const unsigned long child = PidAfter(log, "child pid=");
    ASSERT_GT(child, 0u);
    bool ended = orvtest::processEnded(child);
    for (int i = 0; i < 200 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended = orvtest::processEnded(child);
    }
    EXPECT_TRUE(ended);
    if (!ended) orvtest::endProcess(child);
  }
}

TEST(ToolRunner, ToolThatClosedItsOutputButLingersIsEndedAfterTheGrace) {
  orvtest::LogCapture log;
  ToolTask task;
  const auto startedAt = Clock::now();
  EXPECT_EQ(RunLine(task, FakeToolLine("close-wait", {"ready pid=", "Succeed\n"})), 0);
  EXPECT_LT(Clock::now() - startedAt, orvtest::scaled(std::chrono::milliseconds(3000)));
}

// A tool that prints without end: the error message keeps a head and a tail
// and says what it left out, while every chunk still reaches the parser.
TEST(ToolRunner, FloodKeepsAHeadAndATailOfTheOutput) {
  ToolTask task;
  EXPECT_EQ(RunLine(task, FakeToolLine("flood", {"4", "HEAD\n", "", "\nTAIL\n"})), -1);
  const auto error = task.Error();
  EXPECT_EQ(error.first, "92");
  EXPECT_LE(error.second.size(), 64u * 1024 + 100);
  EXPECT_EQ(error.second.substr(0, 5), "HEAD\n");
  EXPECT_EQ(error.second.substr(error.second.size() - 6), "\nTAIL\n");
  const size_t marker = error.second.find(" bytes of the tool's output left out ...]\n");
  ASSERT_NE(marker, std::string::npos);
  const size_t total = 4u * 1024 * 1024 + 5 + 6;
  EXPECT_NE(error.second.find("\n[... " + std::to_string(total - 64 * 1024) + " bytes"), std::string::npos);
  // Every full read holds a whole statement, and each one was parsed.
  EXPECT_GT(task.reports.size(), 100u);
}

TEST(ToolRunner, StopBeforeTheRunStartsNothing) {
  orvtest::LogCapture log;
  ToolTask task;
  task.stopUpload();
  EXPECT_EQ(RunLine(task, FakeToolLine("print", {"Succeed"})), -1);
  EXPECT_EQ(log.Count("runExe stop "), 1u);
  EXPECT_FALSE(log.AnyContains("ossutil output"));
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"", ""}));
}

TEST(ToolRunner, TwoTasksRunAtOnceAndBothFinish) {
  orvtest::LogCapture log;
  ToolTask longTask;
  ToolTask shortTask;
  auto longRun =
      std::async(std::launch::async, [&] { return RunLine(longTask, FakeToolLine("hello-wait")); });
  ASSERT_TRUE(WaitForLog(log, "ready pid="));
  auto shortRun = std::async(std::launch::async, [&] {
    return RunLine(shortTask,
                   FakeToolLine("print", {"size: 4. OK size: 4, Progress: 100%, Speed: 1KB/s", "Succeed"}));
  });
  ASSERT_EQ(shortRun.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(shortRun.get(), 0);
  // The long task still runs: the short one did not wait for it.
  EXPECT_EQ(longRun.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  longTask.stopUpload();
  ASSERT_EQ(longRun.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(longRun.get(), -6);
  EXPECT_EQ(shortTask.reports.size(), 2u);
}

TEST(ToolRunner, StartFailureRecordsCode91) {
  ToolTask task;
  EXPECT_EQ(RunLine(task, "/nonexistent/folder/ossutil64 cp \"a\" oss://b/k"), -1);
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"91", "ossutil start failed"}));
}

// startUpload finds the tool beside this test's executable, in a folder of
// the test's own (with a blank in its name); each test places or withholds
// the fake tool there.
class ToolUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = wchar2string(orv::platform::HostExecutablePath().c_str());
    folder_ =
        exe.substr(0, exe.rfind(orv::platform::kNarrowPathSeparator)) + orv::platform::kNarrowPathSeparator;
    toolPath_ = ToolPath(orv::platform::PreferSixtyFourBitHelper());
    orvtest::removeFile(toolPath_);
    config_.accessKeyId = "AKIDtest";
    config_.accessKeySecret = "SECRET-never-logged";
    config_.endpoint = "http://127.0.0.1:9";
    config_.bucket = "bkt";
    config_.objectKey = "my video.mp4";
    config_.filePath = "/data/in file.bin";
    config_.checkpointDir = "/tmp/cp";
    config_.stsRegion = "";
    config_.securityToken = "TOKEN-never-logged";
  }
  void TearDown() override {
    orvtest::removeFile(toolPath_);
    orvtest::unsetEnv("ORV_FAKE_TOOL_MODE");
    orvtest::unsetEnv("ORV_FAKE_TOOL_PIECES");
  }
  std::string ToolPath(bool sixtyFourBit) const {
    return folder_ + (sixtyFourBit ? "ossutil64" : "ossutil32") + orv::platform::kExecutableSuffix;
  }
  void PlaceTool(const std::string& path) {
    ASSERT_TRUE(orvtest::placeProgram(ORV_FAKE_TOOL_PATH, path)) << path;
  }
  void PlaceTool() { PlaceTool(toolPath_); }
  static void Script(const std::string& mode, const std::vector<std::string>& pieces) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\x1f" : "") + pieces[i];
    orvtest::setEnv("ORV_FAKE_TOOL_MODE", mode.c_str());
    orvtest::setEnv("ORV_FAKE_TOOL_PIECES", joined.c_str());
  }

  std::string folder_;
  std::string toolPath_;
  OrvUploadConfig config_;
};

TEST_F(ToolUploadTest, MissingToolGivesCode91) {
  orvtest::LogCapture log;
  ToolTask task;
  EXPECT_EQ(task.startUpload(config_), -1);
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"91", "ossutil start failed"}));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"startUpload in OrvOssUtilUpload runexe start",
                                                   "startUpload in OrvOssUtilUpload runexe end"}));
}

// Only the build that suits the system is started: the other one beside the
// host does not stand in for a missing one. The lane runs this suite as a
// 32-bit program in a 32-bit and in a WOW64 prefix, and as a 64-bit one
// (ORV_EXPECT_64_BIT_TOOL says which tool each must pick), so every answer
// of the probe is seen; the host folder may be any name (the lane also runs
// it from folders named with an accent and with an emoji).
TEST_F(ToolUploadTest, OnlyTheBuildThatSuitsTheSystemStarts) {
  const char* expect64 = std::getenv("ORV_EXPECT_64_BIT_TOOL");
  if (expect64 != nullptr && *expect64) {
    EXPECT_EQ(orv::platform::PreferSixtyFourBitHelper(), std::string(expect64) == "1");
  }
  const std::string other = ToolPath(!orv::platform::PreferSixtyFourBitHelper());
  orvtest::removeFile(other);
  PlaceTool(other);
  Script("print", {"Succeed"});
  ToolTask task;
  EXPECT_EQ(task.startUpload(config_), -1);
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"91", "ossutil start failed"}));
  PlaceTool();
  EXPECT_EQ(task.startUpload(config_), 0) << folder_;
  orvtest::removeFile(other);
}

TEST_F(ToolUploadTest, ToolReceivesTheCommandLineAsSeparateArguments) {
  PlaceTool();
  Script("args", {});
  ToolTask task;
  config_.threadNum = 5;
  config_.objectKey = "my vid\xc3\xa9o.mp4";
  task.setTrafficLimit(500);  // the configuration passed to the start decides
  EXPECT_EQ(task.startUpload(config_), -1);
  const auto error = task.Error();
  EXPECT_EQ(error.first, "92");
  // The empty region is an (empty) argument of its own.
  const std::string expected =
      "[cp]\n[/data/in file.bin]\n[oss://bkt/my "
      "vid\xc3\xa9o.mp4]\n[--parallel]\n[5]\n[--checkpoint-dir]\n[/tmp/cp]\n"
      "[-e]\n[http://127.0.0.1:9]\n[-i]\n[AKIDtest]\n[-k]\n[***]\n[--sts-region]\n[]\n[-t]\n"
      "[***]\n";
  EXPECT_EQ(error.second.substr(0, expected.size()), expected);
}

TEST_F(ToolUploadTest, ErrorNamesAnywhereInTheOutputClassifyTheFailure) {
  PlaceTool();
  const std::string statement = "\rTotal num: 1, size: 10. OK size: 5, Progress: 50.000%, Speed: 1.00KB/s";
  struct Case {
    std::vector<std::string> pieces;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{statement, "\nError: oss: service returned error: ErrorCode=InvalidAccessKeyId\n"},
       "100",
       "InvalidAccessKeyId"},
      {{"Error: RequestTimeout\n"}, "101", "RequestTimeout"},
      {{"Error: SignatureDoesNotMatch\n"}, "102", "SignatureDoesNotMatch"},
      {{statement, "\nError: SecurityTokenExpired\n"}, "103", "SecurityTokenExpired"},
      {{"Error: ConnectionTimeoutError\n"}, "104", "ConnectionTimeoutError"},
      // Table order decides, not the place in the output.
      {{"RequestTimeout then InvalidAccessKeyId\n"}, "100", "InvalidAccessKeyId"},
      {{"Error: NoSuchBucket\n"}, "92", "Error: NoSuchBucket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message);
    Script("print", c.pieces);
    ToolTask task;
    EXPECT_EQ(task.startUpload(config_), -1);
    EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{c.code, c.message}));
  }
}

TEST_F(ToolUploadTest, SuccessReportsAndKeepsTheEarlierFailureOnRecord) {
  PlaceTool();
  orvtest::LogCapture log;
  ToolTask task;
  Script("print", {"Error: SignatureDoesNotMatch\n"});
  EXPECT_EQ(task.startUpload(config_), -1);
  Script("print", {"\rTotal num: 1, size: 1,048,576. OK size: 524,288, Progress: 50.000%, Speed: 256.00KB/s",
                   "\nSucceed: Total num: 1, size: 1,048,576.\n"});
  EXPECT_EQ(task.startUpload(config_), 0);
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"102", "SignatureDoesNotMatch"}));
  ASSERT_EQ(task.reports.size(), 2u);
  ExpectReport(task.reports[0], 524288, 1048576, 2, 262144, 0.5f);
  ExpectReport(task.reports[1], 1048576, 1048576, 0, 0, 1.0f);
  EXPECT_FALSE(log.AnyContains("SECRET-never-logged"));
  EXPECT_FALSE(log.AnyContains("TOKEN-never-logged"));
}

TEST_F(ToolUploadTest, FloodStillEndsInTheRightResult) {
  PlaceTool();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int32_t result;
    std::string code;
  };
  const Case cases[] = {
      {"error name in the kept head", {"4", "Error: RequestTimeout\n", "", "\n"}, -1, "101"},
      {"error name in the part left out", {"4", "", "ErrorCode=InvalidAccessKeyId", "\n"}, -1, "100"},
      {"success word split across reads", {"4", "", "", "\nSucc", "eed\n"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script("flood", c.pieces);
    ToolTask task;
    EXPECT_EQ(task.startUpload(config_), c.result);
    EXPECT_EQ(task.Error().first, c.code);
  }
}

// A tool that echoes its command line, or prints a credential cut in two by
// the reads: neither a log line nor the kept message shows it, and a secret
// that holds the success word does not make a failed run a success.
TEST_F(ToolUploadTest, CredentialsInTheToolsOutputAreMasked) {
  PlaceTool();
  orvtest::LogCapture log;
  ToolTask task;
  Script("print", {"key SECRET-nev", "er-logged, token TOKEN-never-", "logged\n", "Error: x\n"});
  EXPECT_EQ(task.startUpload(config_), -1);
  EXPECT_EQ(task.Error().second, "key ***, token ***\nError: x\n");
  config_.accessKeySecret = "Succeed-inside-a-secret";
  Script("args", {});
  EXPECT_EQ(task.startUpload(config_), -1);
  EXPECT_NE(task.Error().second.find("[-k]\n[***]\n"), std::string::npos);
  for (const std::string& line : log.Texts()) {
    for (const char* part : {"SECRET-nev", "er-logged", "TOKEN-never", "Succeed-inside"}) {
      EXPECT_EQ(line.find(part), std::string::npos) << line;
    }
  }
}

// The outcome and the kept message are the tool's, whatever the credentials
// are: a credential too short to be one is no reason to rewrite the output
// (a secret "c" took "Succeed" apart), and one that holds the success word
// counts only where the tool printed it on its own.
TEST_F(ToolUploadTest, CredentialsNeverDecideTheOutcome) {
  PlaceTool();
  const std::string success = "\nSucceed: Total num: 1, size: 8. OK num: 1(upload 1 files).\n";
  struct Case {
    const char* name;
    std::string secret;
    std::string token;
    std::vector<std::string> pieces;
    int32_t result;
    std::string message;
  };
  const Case cases[] = {
      {"secret inside the success word", "c", "TOKEN-never-logged", {success}, 0, ""},
      {"token inside the success word", "SECRET-never-logged", "Succ", {"Su", "cceed\n"}, 0, ""},
      {"token inside a word of a failure",
       "SECRET-never-logged",
       "tok",
       {"Error: The security token you provided is invalid.\n"},
       -1,
       "Error: The security token you provided is invalid.\n"},
      {"echoed secret that holds the success word",
       "Succeed-inside-a-secret",
       "TOKEN-never-logged",
       {"Error: bad key Succeed-inside-a-secret\n"},
       -1,
       "Error: bad key ***\n"},
      {"secret that holds the success word, real success",
       "Succeed-inside-a-secret",
       "TOKEN-never-logged",
       {success},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.accessKeySecret = c.secret;
    config_.securityToken = c.token;
    Script("print", c.pieces);
    ToolTask task;
    EXPECT_EQ(task.startUpload(config_), c.result);
    if (c.result != 0) {
      EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"92", c.message}));
    }
  }
}

TEST_F(ToolUploadTest, InvalidConfigurationStartsNothingAndLogsNothing) {
  PlaceTool();
  Script("print", {"Succeed"});
  orvtest::LogCapture log;
  std::string OrvUploadConfig::*const required[] = {
      &OrvUploadConfig::accessKeyId,   &OrvUploadConfig::accessKeySecret, &OrvUploadConfig::endpoint,
      &OrvUploadConfig::filePath,      &OrvUploadConfig::bucket,          &OrvUploadConfig::objectKey,
      &OrvUploadConfig::securityToken,
  };
  ToolTask task;
  for (auto field : required) {
    OrvUploadConfig config = config_;
    config.*field = "";
    EXPECT_EQ(task.startUpload(config), -1);
    // The configuration is taken over even when it is then refused.
    EXPECT_EQ(task.config_.*field, "");
  }
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(task.Error(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(ToolUploadTest, StopBeforeStartUntilReset) {
  PlaceTool();
  Script("print", {"Succeed"});
  ToolTask task;
  task.stopUpload();
  EXPECT_EQ(task.startUpload(config_), -6);
  EXPECT_EQ(task.startUpload(config_), -6);
  task.reset();
  EXPECT_EQ(task.startUpload(config_), 0);
}

// The C interface lets a host change the limit from any thread while a start
// takes over its configuration; ThreadSanitizer (scripts/sanitizers.sh) sees
// the two writes of the limit if they are not both under the task's lock.
TEST_F(ToolUploadTest, TrafficLimitFromAnotherThreadDuringStarts) {
  PlaceTool();
  Script("print", {"Succeed"});
  ToolTask task;
  std::atomic<bool> running{true};
  std::thread limiter([&] {
    for (uint64_t limit = 1; running.load(); ++limit) task.setTrafficLimit(limit);
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(task.startUpload(config_), 0);
  running.store(false);
  limiter.join();
  task.setTrafficLimit(77);
  EXPECT_EQ(task.config_.limitSpeed, 77);
}

TEST_F(ToolUploadTest, LogUploadAndPauseDoNothing) {
  ToolTask task;
  OrvUploadConfig before = task.config_;
  EXPECT_EQ(task.startUploadForLog(config_), 0);
  EXPECT_EQ(task.config_.accessKeyId, before.accessKeyId);
  EXPECT_EQ(task.pauseUpload(), 0);
  EXPECT_EQ(task.resumeUpload(), 0);
  task.setTrafficLimit(77);
  EXPECT_EQ(task.config_.limitSpeed, 77);
}

}  // namespace
