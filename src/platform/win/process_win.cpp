// Windows side of the process service: CreateProcessW with only the listed
// handles inherited, each child in a kill-on-close job of its own.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace orv {
namespace platform {
namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* receive() { return &handle_; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  void Reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job of each unreaped child, by process id: a stop from another thread
// knows only the id, and must end the whole job, not the tool alone.
class JobTable {
 public:
  void Add(DWORD id, HANDLE job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[id] = job;
  }
  void Remove(DWORD id) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(id);
  }
  // Ends the job of the child with this id; false when it has none.
  bool Terminate(DWORD id, bool* ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return false;
    *ended = TerminateJobObject(found->second, 0) != 0;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<DWORD, HANDLE> jobs_;
};

// Made at the first spawn, not when the library is loaded.
JobTable& Jobs() {
  static JobTable table;
  return table;
}

// A job that ends every process in it when its last handle closes: the
// handle is this process's alone (not inheritable), so the job, and every
// tool and child of a tool in it, ends with this process however it ends.
HANDLE NewKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

OutputProcess::~OutputProcess() {
  CloseOutput();
  if (!reaped_) {
    TerminateTree();
    Reap();
  }
}

OutputProcess::OutputProcess(OutputProcess&& other) noexcept
    : output_(std::exchange(other.output_, -1)),
      process_(std::exchange(other.process_, 0)),
      job_(std::exchange(other.job_, 0)),
      id_(std::exchange(other.id_, 0)),
      reaped_(std::exchange(other.reaped_, true)) {}

OutputProcess& OutputProcess::operator=(OutputProcess&& other) noexcept {
  if (this != &other) {
    OutputProcess old(std::move(*this));
    output_ = std::exchange(other.output_, -1);
    process_ = std::exchange(other.process_, 0);
    job_ = std::exchange(other.job_, 0);
    id_ = std::exchange(other.id_, 0);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

long OutputProcess::Read(char* buffer, size_t capacity, int* systemError) {
  if (output_ == -1) {
    if (systemError) *systemError = EBADF;
    return -1;
  }
  const DWORD ask = capacity > 0x10000 ? 0x10000 : static_cast<DWORD>(capacity);
  while (true) {
    DWORD got = 0;
    if (ReadFile(AsHandle(output_), buffer, ask, &got, nullptr)) {
      // A zero-length write by the child reads as zero bytes; only a broken
      // pipe is the end of the output.
      if (got == 0) continue;
      return static_cast<long>(got);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;
    if (systemError) *systemError = static_cast<int>(error);
    return -1;
  }
}

bool OutputProcess::WaitForOutput(int timeoutMs) {
  if (output_ == -1) return true;
  // Anonymous pipes have no overlapped reads; peeking in short steps bounds
  // the wait instead.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    DWORD available = 0;
    if (!PeekNamedPipe(AsHandle(output_), nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available > 0) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

bool OutputProcess::HasExited() {
  if (reaped_) return true;
  return WaitForSingleObject(AsHandle(process_), 0) != WAIT_TIMEOUT;
}

void OutputProcess::CloseOutput() {
  if (output_ != -1) {
    CloseHandle(AsHandle(output_));
    output_ = -1;
  }
}

void OutputProcess::WaitForExit() {
  if (reaped_) return;
  WaitForSingleObject(AsHandle(process_), INFINITE);
}

void OutputProcess::TerminateTree() {
  if (reaped_) return;
  if (job_ != 0) {
    TerminateJobObject(AsHandle(job_), 0);
  } else {
    TerminateProcess(AsHandle(process_), 0);
  }
}

void OutputProcess::Reap() {
  if (reaped_) return;
  WaitForSingleObject(AsHandle(process_), INFINITE);
  if (job_ != 0) {
    Jobs().Remove(static_cast<DWORD>(id_));
    // Ends whatever of the job still runs.
    CloseHandle(AsHandle(job_));
    job_ = 0;
  }
  // The last handle to the ended process goes only now: until here its id
  // cannot be given to another process.
  CloseHandle(AsHandle(process_));
  process_ = 0;
  reaped_ = true;
  id_ = 0;
}

SpawnError SpawnWithJoinedOutput(const std::wstring& commandLine, OutputProcess* process, int* systemError) {
  auto fail = [systemError](SpawnError error, DWORD number) {
    if (systemError) *systemError = static_cast<int>(number);
    return error;
  };
  if (commandLine.empty()) return fail(SpawnError::kProcess, ERROR_INVALID_PARAMETER);

  // The write end must be inheritable to reach the child; the read end never.
  SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle readEnd;
  ScopedHandle writeEnd;
  if (!CreatePipe(readEnd.receive(), writeEnd.receive(), &security, 0)) {
    return fail(SpawnError::kPipe, GetLastError());
  }
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
    return fail(SpawnError::kPipe, GetLastError());
  }

  // Only the listed handles reach the child: another task's write end,
  // inheritable for the moment of its own spawn, stays out of this child.
  HANDLE inherited[2] = {writeEnd.get(), nullptr};
  DWORD inheritedCount = 1;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD inputFlags = 0;
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetHandleInformation(input, &inputFlags) &&
      (inputFlags & HANDLE_FLAG_INHERIT) != 0) {
    inherited[inheritedCount++] = input;
  } else {
    input = nullptr;
  }
  AttributeList attributes(1);
  if (attributes.get() == nullptr ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(SpawnError::kProcess, GetLastError());
  }

  STARTUPINFOEXW startup = {};
  GetStartupInfoW(&startup.StartupInfo);
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = writeEnd.get();
  startup.StartupInfo.hStdError = writeEnd.get();
  startup.lpAttributeList = attributes.get();

  ScopedHandle job(NewKillOnCloseJob());
  if (job.get() == nullptr) return fail(SpawnError::kProcess, GetLastError());

  // CreateProcessW may write into the line.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  PROCESS_INFORMATION info = {};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr, &startup.StartupInfo,
                      &info)) {
    return fail(SpawnError::kProcess, GetLastError());
  }
  ScopedHandle thread(info.hThread);
  ScopedHandle child(info.hProcess);
  if (!AssignProcessToJobObject(job.get(), child.get()) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = GetLastError();
    TerminateProcess(child.get(), 0);
    WaitForSingleObject(child.get(), INFINITE);
    return fail(SpawnError::kProcess, error);
  }
  thread.Reset();
  // The parent's copy of the write end must go at once, or the end of the
  // output would never be seen.
  writeEnd.Reset();

  OutputProcess started;
  started.output_ = reinterpret_cast<intptr_t>(readEnd.Release());
  started.process_ = reinterpret_cast<intptr_t>(child.Release());
  started.job_ = reinterpret_cast<intptr_t>(job.get());
  started.id_ = static_cast<uint32_t>(info.dwProcessId);
  started.reaped_ = false;
  Jobs().Add(info.dwProcessId, job.Release());
  *process = std::move(started);
  return SpawnError::kNone;
}

bool TerminateProcessById(uint32_t processId) {
  if (processId == 0) return false;
  bool jobEnded = false;
  if (Jobs().Terminate(static_cast<DWORD>(processId), &jobEnded)) return jobEnded;
  HANDLE handle = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(processId));
  if (handle == nullptr) return false;
  const bool ended = TerminateProcess(handle, 0) != 0;
  CloseHandle(handle);
  return ended;
}

}  // namespace platform
}  // namespace orv
