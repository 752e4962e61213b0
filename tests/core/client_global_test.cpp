/*
 * Checks the process-wide state of the OSS client layer: parsing of log level names, start and
 * shutdown of the HTTP library, and the log line writer. The start tests swap the HTTP library's
 * global calls for counting functions, so a sequence of starts and shutdowns can be compared with
 * the calls it caused. The log tests send output to a temporary file and read it back after each
 * step. Both fixtures put the global state back in their teardown, because the tests share one
 * process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "oss/OssClient.h"
#include "oss/log.h"
#include "oss/sdk_global.h"
#include "support/portable.h"

namespace {

namespace oss = AlibabaCloud::OSS;

TEST(ClientLogLevel, EightExactNamesAndOffForTheRest) {
  struct Case {
    const char* name;
    oss::LogLevel level;
  };
  // Names match exactly: upper case, a leading space, a longer word or a digit all give Off, as do
  // null and the empty string.
  const Case cases[] = {
      {"off", oss::LogLevel::Off},     {"fatal", oss::LogLevel::Fatal}, {"error", oss::LogLevel::Error},
      {"warn", oss::LogLevel::Warn},   {"info", oss::LogLevel::Info},   {"debug", oss::LogLevel::Debug},
      {"trace", oss::LogLevel::Trace}, {"all", oss::LogLevel::All},     {nullptr, oss::LogLevel::Off},
      {"", oss::LogLevel::Off},        {"INFO", oss::LogLevel::Off},    {" info", oss::LogLevel::Off},
      {"warning", oss::LogLevel::Off}, {"7", oss::LogLevel::Off},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer isn't allowed, so the null case gets a printable label.
    EXPECT_EQ(oss::ParseLogLevel(c.name), c.level) << (c.name ? c.name : "(null)");
  }
}

int g_inits = 0;
int g_cleanups = 0;
CURLcode g_init_result = CURLE_OK;
// Counts attempts, including those told to fail through g_init_result. A failed start followed by
// a good one therefore counts 2.
CURLcode CountInit(long) {
  ++g_inits;
  return g_init_result;
}
void CountCleanup() { ++g_cleanups; }
const oss::HttpGlobalHooks kCounting = {&CountInit, &CountCleanup};

class ClientGlobalTest : public ::testing::Test {
 protected:
  // Counters and result are reset before the hooks go in, so calls from an earlier test can't leak
  // into this one's numbers.
  void SetUp() override {
    g_inits = g_cleanups = 0;
    g_init_result = CURLE_OK;
    oss::SetHttpGlobalHooksForTesting(&kCounting);
  }
  // The shutdown comes first, while the counting hooks are still installed. A layer started with
  // the fake init is then also ended with the fake cleanup.
  void TearDown() override {
    oss::ShutdownSdk();
    oss::SetHttpGlobalHooksForTesting(nullptr);
    orvtest::unsetEnv("OSS_SDK_LOG_LEVEL");
  }
};

TEST_F(ClientGlobalTest, HttpLibraryStartsOncePerStartAndShutdownPair) {
  struct Case {
    const char* label;
    const char* sequence;  // 's' start, 't' shutdown
    int inits;
    int cleanups;
    bool started_after;
  };
  // Repeated starts count as one, and a single shutdown ends them: there is no nesting. In "sts"
  // the first start gives init 1, the shutdown gives cleanup 1, and the second start gives init 2
  // and leaves the layer running.
  const Case cases[] = {
      {"start", "s", 1, 0, true},
      {"repeated start", "sss", 1, 0, true},
      {"shutdown without start", "t", 0, 0, false},
      {"start, shutdown, shutdown", "stt", 1, 1, false},
      {"start, shutdown, start", "sts", 2, 1, true},
  };
  for (const Case& c : cases) {
    g_inits = g_cleanups = 0;
    for (const char* step = c.sequence; *step != 0; ++step) {
      if (*step == 's') {
        oss::InitializeSdk();
      } else {
        oss::ShutdownSdk();
      }
    }
    EXPECT_EQ(g_inits, c.inits) << c.label;
    EXPECT_EQ(g_cleanups, c.cleanups) << c.label;
    EXPECT_EQ(oss::IsSdkInitialized(), c.started_after) << c.label;
    // Leaves the layer stopped for the next case. A cleanup counted here does no harm, because the
    // counters are zeroed at the top of the loop.
    oss::ShutdownSdk();
  }
}

TEST_F(ClientGlobalTest, StartReadsTheLogLevelAndShutdownTurnsItOff) {
  // The variable has to be set before the start, since that is when the level is read.
  orvtest::setEnv("OSS_SDK_LOG_LEVEL", "debug");
  oss::InitializeSdk();
  EXPECT_EQ(oss::CurrentLogLevel(), oss::LogLevel::Debug);
  EXPECT_TRUE(oss::LogEnabled(oss::LogLevel::Warn));
  EXPECT_TRUE(oss::LogEnabled(oss::LogLevel::Debug));
  EXPECT_FALSE(oss::LogEnabled(oss::LogLevel::Trace));
  // Off is a setting and not a level a message can have, so it counts as disabled even while
  // logging is on.
  EXPECT_FALSE(oss::LogEnabled(oss::LogLevel::Off));

  orvtest::setEnv("OSS_SDK_LOG_LEVEL", "all");
  oss::InitializeSdk();
  EXPECT_EQ(oss::CurrentLogLevel(), oss::LogLevel::Debug) << "a repeated start reads nothing";

  oss::ShutdownSdk();
  EXPECT_EQ(oss::CurrentLogLevel(), oss::LogLevel::Off);
  EXPECT_FALSE(oss::LogEnabled(oss::LogLevel::Fatal));

  orvtest::unsetEnv("OSS_SDK_LOG_LEVEL");
  oss::InitializeSdk();
  // Without the variable a fresh start stays at Off; the earlier "debug" and "all" must not
  // linger.
  EXPECT_EQ(oss::CurrentLogLevel(), oss::LogLevel::Off);
}

TEST_F(ClientGlobalTest, FailedHttpStartLeavesTheLayerUnstartedForARetry) {
  g_init_result = CURLE_FAILED_INIT;
  oss::InitializeSdk();
  EXPECT_FALSE(oss::IsSdkInitialized());
  // A shutdown after the failed start must not call the cleanup, because cleanup has to be paired
  // with an init that succeeded.
  oss::ShutdownSdk();
  EXPECT_EQ(g_cleanups, 0) << "nothing to clean up after a failed start";
  g_init_result = CURLE_OK;
  oss::InitializeSdk();
  EXPECT_TRUE(oss::IsSdkInitialized());
  EXPECT_EQ(g_inits, 2);
}

// LogLine writes into a temporary file instead of standard error.
class ClientLogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    oss::SetLogStreamForTesting(file_);
  }
  // The log stream is detached before the file is closed, so the logger isn't left pointing at a
  // closed FILE.
  void TearDown() override {
    oss::SetLogStreamForTesting(nullptr);
    oss::SetLogLevel(oss::LogLevel::Off);
    std::fclose(file_);
  }
  // Returns what was logged since the previous call. It flushes and rewinds the file, reads it to
  // the end, then swaps in a new empty file, so each expectation sees just its own lines.
  std::string Written() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) out.append(buffer, got);
    std::fclose(file_);
    file_ = std::tmpfile();
    oss::SetLogStreamForTesting(file_);
    return out;
  }
  FILE* file_ = nullptr;
};

TEST_F(ClientLogLineTest, OneStampedLinePerCallAtOrBelowTheLevel) {
  oss::SetLogLevel(oss::LogLevel::Info);
  struct Case {
    oss::LogLevel level;
    const char* name;
    bool written;
  };
  const Case cases[] = {{oss::LogLevel::Fatal, "fatal", true}, {oss::LogLevel::Warn, "warn", true},
                        {oss::LogLevel::Info, "info", true},   {oss::LogLevel::Debug, "debug", false},
                        {oss::LogLevel::All, "all", false},    {oss::LogLevel::Off, "off", false}};
  // The pattern is matched against the whole text, so it also proves that one call wrote exactly
  // one line. The only group captures the level word.
  const std::regex line_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[oss:(\w+)\] PUT b/k -> 200\n)");
  for (const Case& c : cases) {
    oss::LogLine(c.level, "%s %s/%s -> %d", "PUT", "b", "k", 200);
    std::string text = Written();
    std::smatch match;
    if (c.written) {
      ASSERT_TRUE(std::regex_match(text, match, line_form)) << c.name << ": " << text;
      EXPECT_EQ(match[1].str(), c.name);
    } else {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

TEST_F(ClientLogLineTest, LineBreaksInValuesStayInsideTheLineAndLongTextIsCut) {
  oss::SetLogLevel(oss::LogLevel::All);
  oss::LogLine(oss::LogLevel::Warn, "server said: %s", "bad\nrequest\r\n2026 [oss:fatal] forged");
  std::string text = Written();
  // The first line break is also the last character, so there is just one. For an empty text both
  // sides would be npos and equal; the search for the message below rules that out.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  // Each carriage return and each line feed turns into one space, which is why two spaces stand
  // where the value had "\r\n".
  EXPECT_NE(text.find("server said: bad request  2026 [oss:fatal] forged\n"), std::string::npos) << text;

  std::string huge(10000, 'q');
  oss::LogLine(oss::LogLevel::Warn, "%s", huge.c_str());
  text = Written();
  // Has to stop the test here, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // Counts from the first 'q' up to the final line break. The stamp and level contain no 'q', so
  // with the first one at index p and a size of p + 2049, the result is 2048.
  size_t qs = text.size() - text.find('q') - 1;
  EXPECT_EQ(qs, 2048u) << "the message is cut, never spilled";
}

}  // namespace
