/*
 * Checks the default log handler, called directly and through blog, and the registration of a
 * host's own handler. Output is observed in three places: captured stdout, captured stderr and a
 * sink that stands in for the debugger output. Handler and parameter are registered as a pair, and
 * the parameter also works as a switch: the default handler writes nothing while it is null. The
 * last test swaps registrations while several threads log, to show that the pair changes as one.
 */
#include <gtest/gtest.h>
#include <util/base.h>
#include <util/bmem.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/stream_capture.h"
#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "platform/debug_output.h"

namespace {

// The context is the fixture's list. The text is copied into a string, so it may go away after the
// call.
void CollectDebugOutput(const char* text, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// Builds the va_list that the handler expects. The handler takes its parameter last, while this
// wrapper has to take it before the format, as the variable arguments must follow a named one.
void CallHandler(int level, void* param, const char* format, ...) {
  va_list args;
  va_start(args, format);
  def_log_handler(level, format, args, param);
  va_end(args);
}

// Captures both standard streams and the debugger output around one call.
class LogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { orv::platform::SetDebugOutputSinkForTesting(&CollectDebugOutput, &debug_); }
  // Both registrations can point at members of the fixture, which is about to be destroyed, so
  // they are removed here.
  void TearDown() override {
    orv::platform::SetDebugOutputSinkForTesting(nullptr, nullptr);
    base_set_log_handler(nullptr, nullptr);
  }
  std::vector<std::string> debug_;
  // Only its address is used, as a non-null parameter.
  int param_ = 0;
};

TEST_F(LogHandlerTest, EachKnownLevelHasItsStreamAndForm) {
  struct Case {
    int level;
    const char* out;
    const char* err;
    bool debugger;
  };
  // Levels match exactly and not by range: 99 and 601 write nothing although they are next to
  // known ones. Only 600 also reaches the debugger output.
  const Case cases[] = {
      {100, "", "error: disk full 7\n", false},
      {200, "warning: disk full 7\n", "", false},
      {300, "info: disk full 7\n", "", false},
      {400, "", "error: disk full 7\n", false},
      {500, "info: disk full 7\n", "", false},
      {600, "info: disk full 7\n", "", true},
      {0, "", "", false},
      {99, "", "", false},
      {601, "", "", false},
      {700, "", "", false},
      {1000, "", "", false},
      {-600, "", "", false},
  };
  for (const Case& c : cases) {
    debug_.clear();
    orvtest::StreamCapture out(stdout);
    orvtest::StreamCapture err(stderr);
    CallHandler(c.level, &param_, "disk %s %d", "full", 7);
    EXPECT_EQ(out.text(), c.out) << "level " << c.level;
    EXPECT_EQ(err.text(), c.err) << "level " << c.level;
    if (c.debugger) {
      EXPECT_EQ(debug_, std::vector<std::string>{"disk full 7"}) << "the line alone, no prefix or line end";
    } else {
      EXPECT_TRUE(debug_.empty()) << "level " << c.level;
    }
  }
}

TEST_F(LogHandlerTest, NullParameterWritesNothingAtAnyLevel) {
  for (int level : {100, 200, 300, 400, 500, 600}) {
    orvtest::StreamCapture out(stdout);
    orvtest::StreamCapture err(stderr);
    CallHandler(level, nullptr, "runExe %s", "stop ");
    // Joined, so that a single check covers both streams.
    EXPECT_EQ(out.text() + err.text(), "") << "level " << level;
  }
  EXPECT_TRUE(debug_.empty());
}

TEST_F(LogHandlerTest, LongLinesAreCutToTheBuffer) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // The buffer holds 4096 bytes including the end mark, leaving 4095 characters of message. Prefix
  // and line break come on top: a message of 5000 prints as 6 + 4095 + 1 characters on stdout.
  const Case cases[] = {{4094, 4094}, {4095, 4095}, {4096, 4095}, {5000, 4095}};
  for (const Case& c : cases) {
    debug_.clear();
    std::string line(c.length, 'x');
    orvtest::StreamCapture out(stdout);
    CallHandler(600, &param_, "%s", line.c_str());
    EXPECT_EQ(out.text(), "info: " + std::string(c.kept, 'x') + "\n") << "length " << c.length;
    ASSERT_EQ(debug_.size(), 1u);
    EXPECT_EQ(debug_[0].size(), c.kept);
  }
}

TEST_F(LogHandlerTest, NullFormatWritesNothing) {
  orvtest::StreamCapture out(stdout);
  CallHandler(600, &param_, nullptr);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(debug_.empty());
}

// The libobs logging calls as a host sees them in this process.
TEST_F(LogHandlerTest, BlogIsSilentUntilAParameterIsRegistered) {
  {
    orvtest::StreamCapture out(stdout);
    orvtest::StreamCapture err(stderr);
    blog(600, "runExe %s", "stop ");
    blog(100, "early error");
    EXPECT_EQ(out.text() + err.text(), "");
    EXPECT_TRUE(debug_.empty());
  }
  // A null handler selects the default one, so this call sets only the parameter and thereby turns
  // the output on. The getter below confirms the pair.
  base_set_log_handler(nullptr, &param_);
  {
    orvtest::StreamCapture out(stdout);
    blog(600, "runExe %s", "stop ");
    EXPECT_EQ(out.text(), "info: runExe stop \n");
    EXPECT_EQ(debug_, std::vector<std::string>{"runExe stop "});
  }
  log_handler_t handler = nullptr;
  void* param = nullptr;
  base_get_log_handler(&handler, &param);
  EXPECT_EQ(handler, &def_log_handler);
  EXPECT_EQ(param, &param_);
  // Either output may be null; the call must simply return.
  base_get_log_handler(nullptr, nullptr);
}

struct Received {
  int level;
  std::string text;
  void* param;
};

// Formats at once, because the argument list is valid only during the call. The parameter is
// stored with each line so that tests can check which one arrived.
void HostHandler(int level, const char* format, va_list args, void* param) {
  char buffer[256];
  vsnprintf(buffer, sizeof(buffer), format, args);
  auto* lines = static_cast<std::vector<Received>*>(param);
  lines->push_back({level, buffer, param});
}

TEST_F(LogHandlerTest, HostHandlerReceivesEveryLevelWithItsParameter) {
  std::vector<Received> lines;
  base_set_log_handler(&HostHandler, &lines);
  log_handler_t handler = nullptr;
  void* param = nullptr;
  base_get_log_handler(&handler, &param);
  EXPECT_EQ(handler, &HostHandler);
  EXPECT_EQ(param, &lines);
  {
    orvtest::StreamCapture out(stdout);
    blog(600, "part %d of %d", 2, 5);
    // A level the default handler drops still has to reach a host's handler, which decides for
    // itself what to do with it.
    blog(1000, "odd level");
    EXPECT_EQ(out.text(), "") << "the default handler is out of the way";
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 600);
  EXPECT_EQ(lines[0].text, "part 2 of 5");
  EXPECT_EQ(lines[0].param, &lines);
  EXPECT_EQ(lines[1].level, 1000);
  EXPECT_TRUE(debug_.empty());
}

// libobs reports a zero-byte allocation through its own blog call; that line
// must reach the handler the host registered here, not libobs's default.
TEST_F(LogHandlerTest, LibobsOwnLinesReachTheSameHandler) {
  std::vector<Received> lines;
  base_set_log_handler(&HostHandler, &lines);
  // The pointer is given straight back to bfree, so the allocation itself leaves nothing behind.
  bfree(bmalloc(0));
  // Unregistered before the checks, because the list is a local variable and must not be reachable
  // by a later log call.
  base_set_log_handler(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_ERROR);
  EXPECT_EQ(lines[0].text.compare(0, 8, "bmalloc:"), 0) << lines[0].text;
}

// Each registration's handler must only ever see its own parameter, even
// while another thread swaps registrations under running blog calls.
std::atomic<int> g_mismatches{0};
// Atomic, like the mismatch counter, since four threads raise it at the same time.
std::atomic<int> g_lines{0};
int g_param_a = 0;
int g_param_b = 0;
// Knows the one address registered with it. Receiving the other means that a call took the handler
// from one registration and the parameter from another.
void HandlerA(int, const char*, va_list, void* param) {
  if (param != &g_param_a) ++g_mismatches;
  ++g_lines;
}
void HandlerB(int, const char*, va_list, void* param) {
  if (param != &g_param_b) ++g_mismatches;
  ++g_lines;
}

TEST_F(LogHandlerTest, HandlerAndParameterChangeTogether) {
  base_set_log_handler(&HandlerA, &g_param_a);
  std::atomic<int> running{4};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    // The captured locals stay valid because the writers are joined before the test returns.
    writers.emplace_back([&] {
      for (int n = 0; n < 50000; ++n) blog(600, "line %d", n);
      --running;
    });
  }
  // Swaps for as long as the writers run; they end after a fixed count.
  for (int round = 0; running.load() > 0; ++round) {
    // Starts with B, as A is already registered, so the very first swap is a real change.
    if (round % 2 == 0) {
      base_set_log_handler(&HandlerB, &g_param_b);
    } else {
      base_set_log_handler(&HandlerA, &g_param_a);
    }
  }
  // Joined before the handler is removed; otherwise late lines would go to the default handler and
  // be missing from the count.
  for (std::thread& writer : writers) writer.join();
  base_set_log_handler(nullptr, nullptr);
  // 4 writers times 50000 lines: none may be lost or delivered twice during a swap.
  EXPECT_EQ(g_lines.load(), 200000);
  EXPECT_EQ(g_mismatches.load(), 0);
}

}  // namespace
