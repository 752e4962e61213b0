#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/command_line.h"

namespace {

using orv::platform::OutputProcess;
using orv::platform::SpawnError;
using orv::platform::SpawnWithJoinedOutput;

std::wstring Wide(const std::string& utf8) {
  // Enough UTF-8 decoding for the test's own lines (ASCII and two-byte forms).
  std::wstring out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<wchar_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    }
  }
  return out;
}

std::string FakeToolLine(const std::string& mode, const std::vector<std::string>& args = {}) {
  std::string line = orv::tool::QuoteProgramPath(ORV_FAKE_TOOL_PATH) + " " + mode;
  for (const std::string& arg : args) line += " " + orv::tool::QuoteArgument(arg);
  return line;
}

std::string ReadAll(OutputProcess& process) {
  std::string all;
  char buffer[256];
  while (true) {
    const long n = process.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

// Runs the fake tool to its end and returns everything it printed.
std::string RunToEnd(const std::string& line) {
  OutputProcess process;
  int error = 0;
  EXPECT_EQ(SpawnWithJoinedOutput(Wide(line), &process, &error), SpawnError::kNone) << "errno " << error;
  std::string all = ReadAll(process);
  process.WaitForExit();
  process.Reap();
  return all;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) fds.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return fds;
}

TEST(ToolProcess, ArgumentsFolderAndEnvironmentReachTheChildUnchanged) {
  setenv("ORV_FAKE_TOOL_PROBE", "probe value", 1);
  const std::vector<std::string> args = {"two words", "quote\"d", "trail\\", "", "uni\xc3\xa9", "a\\\\\"b"};
  const std::string output = RunToEnd(FakeToolLine("args", args));
  unsetenv("ORV_FAKE_TOOL_PROBE");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Every value arrives as exactly one argument, the empty one included.
  EXPECT_EQ(output,
            std::string("[args]\n[two words]\n[quote\"d]\n[trail\\]\n[]\n[uni\xc3\xa9]\n[a\\\\\"b]\n") +
                "probe=probe value\ncwd=" + cwd + "\n");
}

TEST(ToolProcess, StandardOutputAndErrorArriveOnOnePipe) {
  EXPECT_EQ(RunToEnd(FakeToolLine("mixed")), "out1\nerr1\nout2\n");
}

// Another task's output pipe, and any descriptor the host left inheritable,
// must stay out of the child: a child that holds another task's write end
// keeps that task from ever seeing the end of its output.
TEST(ToolProcess, ChildGetsOnlyItsOwnOutputAsDescriptorsOneAndTwo) {
  OutputProcess otherTask;
  ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("silent-wait")), &otherTask), SpawnError::kNone);
  int hostPipe[2];
  ASSERT_EQ(pipe(hostPipe), 0);  // inheritable on purpose
  const std::string output = RunToEnd(FakeToolLine("fds"));
  close(hostPipe[0]);
  close(hostPipe[1]);
  ASSERT_TRUE(orv::platform::TerminateProcessById(otherTask.Id()));
  EXPECT_EQ(output, "fds: 0 1 2\n");
}

TEST(ToolProcess, StartFailuresLeaveNothingBehind) {
  char folder[] = "/tmp/orv-process-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string notExecutable = std::string(folder) + "/plain.txt";
  close(open(notExecutable.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));

  struct Case {
    const char* name;
    std::wstring line;
    int error;
  };
  const Case cases[] = {
      {"missing program", L"/nonexistent/ossutil64 cp a b", ENOENT},
      {"program not on PATH", L"orv-no-such-program-anywhere cp", ENOENT},
      {"empty line", L"", EINVAL},
      {"empty program name", L"\"\" cp a b", ENOENT},
      {"a folder", Wide(std::string(folder)) + L" cp", EACCES},
      {"not executable", Wide(notExecutable), EACCES},
      {"lone surrogate in an argument", std::wstring(L"/bin/true x") + static_cast<wchar_t>(0xD800), EILSEQ},
      {"code point past Unicode", std::wstring(L"/bin/true ") + static_cast<wchar_t>(0x110000), EILSEQ},
  };
  const std::vector<int> before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputProcess process;
    int error = 0;
    EXPECT_EQ(SpawnWithJoinedOutput(c.line, &process, &error), SpawnError::kProcess);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(process.IsRunning());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  unlink(notExecutable.c_str());
  rmdir(folder);
}

TEST(ToolProcess, ReadsNoMoreThanAsked) {
  OutputProcess process;
  ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("print", {std::string(1000, 'x')})), &process),
            SpawnError::kNone);
  char buffer[1024];
  size_t total = 0;
  while (true) {
    const long n = process.Read(buffer, 256);
    if (n <= 0) break;
    EXPECT_LE(n, 256);
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(total, 1000u);
}

// A stop ends the tool and what it started: otherwise a grandchild would keep
// the output open and the run would never see its end.
TEST(ToolProcess, TerminateEndsTheToolAndItsChildren) {
  OutputProcess process;
  ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("grandchild-wait")), &process), SpawnError::kNone);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(orv::platform::TerminateProcessById(process.Id()));
  char buffer[256];
  EXPECT_EQ(process.Read(buffer, sizeof buffer), 0);
  process.WaitForExit();
  const uint32_t id = process.Id();
  // Ended but not reaped: the id is still ours, and signalling it is harmless.
  EXPECT_TRUE(orv::platform::TerminateProcessById(id));
  process.Reap();
  EXPECT_FALSE(process.IsRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ToolProcess, WaitingForOutputAndForTheEndNeverBlock) {
  OutputProcess process;
  ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("silent-wait")), &process), SpawnError::kNone);
  EXPECT_FALSE(process.WaitForOutput(20));
  EXPECT_FALSE(process.HasExited());
  ASSERT_TRUE(orv::platform::TerminateProcessById(process.Id()));
  EXPECT_TRUE(process.WaitForOutput(10000));  // the end of the output
  char buffer[16];
  EXPECT_EQ(process.Read(buffer, sizeof buffer), 0);
  process.WaitForExit();
  EXPECT_TRUE(process.HasExited());
  EXPECT_TRUE(process.IsRunning());  // ended, not reaped: the id is still ours
  process.Reap();
  EXPECT_TRUE(process.HasExited());
}

TEST(ToolProcess, DestroyingARunningChildEndsAndReapsIt) {
  pid_t id = 0;
  {
    OutputProcess process;
    ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("silent-wait")), &process), SpawnError::kNone);
    id = static_cast<pid_t>(process.Id());
  }
  EXPECT_EQ(kill(id, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
