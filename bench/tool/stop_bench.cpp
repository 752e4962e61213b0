// Measures, over a number of rounds, how long a tool run takes to end after
// stopUpload while the tool is silent, and how long starting the tool takes
// until its first output arrives. Prints median and worst in milliseconds.
//   tool_stop_bench [rounds]

#include <util/base.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/conversions.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "tool/cp_command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// The handler stores the time before it sets the flag, so a thread that sees the flag set also
// reads this round's time.
std::atomic<bool> g_ready{false};
std::atomic<int64_t> g_readyAtNs{0};

// Recognises the tool's first output by the text "ready pid=" in a formatted log line; only the
// first 511 characters are searched.
void WatchLog(int, const char* format, va_list args, void*) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  if (std::strstr(line, "ready pid=") != nullptr) {
    g_readyAtNs.store(Clock::now().time_since_epoch().count());
    g_ready.store(true);
  }
}

// Makes runExe public, so the benchmark can run its own command line.
class Runner : public OrvOssUtilUpload {
 public:
  using OrvOssUtilUpload::runExe;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Needs at least one value, which the minimum of one round ensures. For 50 rounds the median is
// index 25, the upper of the two middle values.
void Summarise(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-28s median %7.3f ms   worst %7.3f ms   (%zu rounds)\n", what, values[values.size() / 2],
              values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  base_set_log_handler(&WatchLog, nullptr);
  const std::wstring line = string2wstring(orv::tool::QuoteProgramPath(ORV_FAKE_TOOL_PATH) + " hello-wait");
  std::vector<double> startToOutput, stopToReturn;
  for (int i = 0; i < rounds; ++i) {
    Runner task;
    // Cleared before the run starts; a flag left from the last round would end the wait at once.
    g_ready.store(false);
    const Clock::time_point startAt = Clock::now();
    auto run = std::async(std::launch::async, [&] {
      std::string output;
      return task.runExe(line, output);
    });
    // Gives up after 10000 sleeps of 200 µs, at least 2 s.
    for (int spin = 0; spin < 10000 && !g_ready.load(); ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!g_ready.load()) {
      std::fprintf(stderr, "the tool never printed its first line\n");
      return 1;
    }
    // Uses the time noted by the handler, so the polling interval above adds nothing to the
    // figure.
    startToOutput.push_back(Ms(Clock::duration(g_readyAtNs.load()) - startAt.time_since_epoch()));
    const Clock::time_point stopAt = Clock::now();
    task.stopUpload();
    const int32_t result = run.get();
    stopToReturn.push_back(Ms(Clock::now() - stopAt));
    // A stopped run must return -6; anything else would make the measured time meaningless.
    if (result != -6) {
      std::fprintf(stderr, "unexpected result %d\n", result);
      return 1;
    }
  }
  Summarise("start to first output", startToOutput);
  Summarise("stop to runExe return", stopToReturn);
  base_set_log_handler(nullptr, nullptr);
  return 0;
}
