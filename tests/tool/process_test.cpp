#include "platform/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable.h"
#include "support/portable.h"
#include "support/test_files.h"
#include "tool/cp_command_line.h"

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

#ifdef _WIN32
// Windows has no descriptor list; the number of handles shows a leak.
unsigned long OpenDescriptors() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}
#else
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
#endif

TEST(ToolProcess, ArgumentsFolderAndEnvironmentReachTheChildUnchanged) {
  orvtest::setEnv("ORV_FAKE_TOOL_PROBE", "probe value");
  const std::vector<std::string> args = {"two words", "quote\"d", "trail\\", "", "uni\xc3\xa9", "a\\\\\"b"};
  const std::string output = RunToEnd(FakeToolLine("args", args));
  orvtest::unsetEnv("ORV_FAKE_TOOL_PROBE");
  const std::string cwd = orvtest::currentFolder();
  ASSERT_FALSE(cwd.empty());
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
#ifdef _WIN32
  // The child names which of the host's inheritable handles it holds.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE hostPipe[2];
  ASSERT_TRUE(CreatePipe(&hostPipe[0], &hostPipe[1], &inheritable, 0));
  const std::string output =
      RunToEnd(FakeToolLine("fds", {std::to_string(reinterpret_cast<uintptr_t>(hostPipe[0])),
                                    std::to_string(reinterpret_cast<uintptr_t>(hostPipe[1]))}));
  CloseHandle(hostPipe[0]);
  CloseHandle(hostPipe[1]);
  const std::string expected = "handles:\n";
#else
  int hostPipe[2];
  ASSERT_EQ(pipe(hostPipe), 0);  // inheritable on purpose
  const std::string output = RunToEnd(FakeToolLine("fds"));
  close(hostPipe[0]);
  close(hostPipe[1]);
  const std::string expected = "fds: 0 1 2\n";
#endif
  ASSERT_TRUE(orv::platform::TerminateProcessById(otherTask.Id()));
  EXPECT_EQ(output, expected);
}

TEST(ToolProcess, StartFailuresLeaveNothingBehind) {
  orvtest::TempDir dir;
  const std::string folder = dir.path();
  const std::string notExecutable = dir.file("plain.txt");
  ASSERT_TRUE(orvtest::writeFile(notExecutable, "plain text"));

  // The system's own code for each failure, any of a few where systems differ.
  struct Case {
    const char* name;
    std::wstring line;
    std::set<int> errors;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"missing program",
       L"Z:\\nonexistent\\ossutil64.exe cp a b",
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
      {"program not on PATH", L"orv-no-such-program-anywhere cp", {ERROR_FILE_NOT_FOUND}},
      {"empty line", L"", {ERROR_INVALID_PARAMETER}},
      {"empty program name",
       L"\"\" cp a b",
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER}},
      {"a folder", Wide(folder) + L" cp", {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT}},
      {"not executable", Wide(notExecutable), {ERROR_BAD_EXE_FORMAT}},
  };
#else
  const Case cases[] = {
      {"missing program", L"/nonexistent/ossutil64 cp a b", {ENOENT}},
      {"program not on PATH", L"orv-no-such-program-anywhere cp", {ENOENT}},
      {"empty line", L"", {EINVAL}},
      {"empty program name", L"\"\" cp a b", {ENOENT}},
      {"a folder", Wide(folder) + L" cp", {EACCES}},
      {"not executable", Wide(notExecutable), {EACCES}},
      {"lone surrogate in an argument",
       std::wstring(L"/bin/true x") + static_cast<wchar_t>(0xD800),
       {EILSEQ}},
      {"code point past Unicode", std::wstring(L"/bin/true ") + static_cast<wchar_t>(0x110000), {EILSEQ}},
  };
#endif
  const auto before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputProcess process;
    int error = 0;
    EXPECT_EQ(SpawnWithJoinedOutput(c.line, &process, &error), SpawnError::kProcess);
    EXPECT_EQ(c.errors.count(error), 1u) << "error " << error;
    EXPECT_FALSE(process.IsRunning());
  }
  EXPECT_EQ(OpenDescriptors(), before);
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

// Reads (at most 20 s) until the "family <tool> <child>" line of the fake
// tool's family-wait mode, passed on by a host or not, and takes both ids.
bool ReadFamily(OutputProcess& process, unsigned long* tool, unsigned long* child) {
  std::string seen;
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t at = seen.find("family ");
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      return std::sscanf(seen.c_str() + at, "family %lu %lu", tool, child) == 2;
    }
    if (!process.WaitForOutput(100)) continue;
    const long n = process.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ADD_FAILURE() << "no family line in: " << seen;
  return false;
}

bool EndedWithin(std::chrono::milliseconds limit, const std::vector<unsigned long>& ids) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool all = true;
    for (unsigned long id : ids) all = all && orvtest::processEnded(id);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A stop ends the tool and what it started: otherwise the tool's child would
// keep the output open and the run would never see its end.
TEST(ToolProcess, TerminateEndsTheToolAndItsChildren) {
  OutputProcess process;
  ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("family-wait")), &process), SpawnError::kNone);
  unsigned long tool = 0;
  unsigned long child = 0;
  ASSERT_TRUE(ReadFamily(process, &tool, &child));
  ASSERT_EQ(tool, process.Id());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(orv::platform::TerminateProcessById(process.Id()));
  // The child ticked into the output until it ended; then the output ends.
  char buffer[256];
  long n = 1;
  while (n > 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    if (process.WaitForOutput(100)) n = process.Read(buffer, sizeof buffer);
  }
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(EndedWithin(std::chrono::seconds(5), {child}));
  process.WaitForExit();
  const uint32_t id = process.Id();
  // Ended but not reaped: the id is still ours, and signalling it is harmless.
  EXPECT_TRUE(orv::platform::TerminateProcessById(id));
  process.Reap();
  EXPECT_FALSE(process.IsRunning());
  if (!orvtest::processEnded(child)) orvtest::endProcess(child);
}

// A host that crashes or is killed in the middle of a tool upload: its tool
// must not go on uploading without it. On Windows the tool's job takes the
// child the tool started as well; on POSIX that child ends at its next write.
TEST(ToolProcess, AKilledHostLeavesNoTool) {
  const std::string host = ORV_TOOL_HOST_PATH;
  const std::string folder = host.substr(0, host.find_last_of("/\\") + 1);
  std::vector<std::string> tools;
  for (const char* name : {"ossutil32", "ossutil64"}) {
    tools.push_back(folder + name + orv::platform::kExecutableSuffix);
    orvtest::removeFile(tools.back());
    ASSERT_TRUE(orvtest::placeProgram(ORV_FAKE_TOOL_PATH, tools.back())) << tools.back();
  }
  orvtest::setEnv("ORV_FAKE_TOOL_MODE", "family-wait");
  OutputProcess running;
  const SpawnError spawned = SpawnWithJoinedOutput(Wide(orv::tool::QuoteProgramPath(host)), &running);
  orvtest::unsetEnv("ORV_FAKE_TOOL_MODE");
  ASSERT_EQ(spawned, SpawnError::kNone);
  unsigned long tool = 0;
  unsigned long child = 0;
  const bool read = ReadFamily(running, &tool, &child);
  for (const std::string& path : tools) orvtest::removeFile(path);
  ASSERT_TRUE(read);
  ASSERT_FALSE(orvtest::processEnded(tool));
  ASSERT_FALSE(orvtest::processEnded(child));

  ASSERT_TRUE(orvtest::endProcess(running.Id()));  // the host alone, as a crash would
  running.WaitForExit();
  running.Reap();
  EXPECT_TRUE(EndedWithin(std::chrono::seconds(5), {tool, child}));
  for (unsigned long left : {tool, child}) {
    if (!orvtest::processEnded(left)) orvtest::endProcess(left);
  }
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
  uint32_t id = 0;
  {
    OutputProcess process;
    ASSERT_EQ(SpawnWithJoinedOutput(Wide(FakeToolLine("silent-wait")), &process), SpawnError::kNone);
    id = process.Id();
  }
  EXPECT_TRUE(orvtest::processGone(id));
}

}  // namespace
