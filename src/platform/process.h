#pragma once

// Child processes whose standard output and standard error arrive, mixed, on
// one pipe that the parent reads: the way the tool upload runs the vendor's
// command-line tool.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv {
namespace platform {

// Splits a command line into arguments by the rules Windows programs apply to
// their own command line (CommandLineToArgvW), so that one line means the same
// arguments on every system:
// - the program name (first argument) runs up to the next blank or tab, or,
//   when it starts with a double quote, up to the next double quote; a
//   backslash has no special meaning in it;
// - later arguments are separated by blanks and tabs outside double quotes;
// - 2n backslashes before a double quote give n backslashes and the quote
//   opens or closes a quoted stretch; 2n+1 backslashes before a double quote
//   give n backslashes and a literal double quote; other backslashes are
//   literal;
// - inside a quoted stretch, two double quotes give one literal double quote
//   and end the stretch.
// A line that starts with a blank gives an empty program name; blanks at the
// end give nothing.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

enum class [[nodiscard]] SpawnError {
  kNone,
  kPipe,     // the output pipe could not be created
  kProcess,  // the process could not be created (missing program, bad line, no resources)
};

// One child process and the read end of its output pipe. The child stays
// unreaped until WaitForExit and Reap (or the destructor), so that its id
// cannot name another process while someone may still signal it.
// Thread rule: one thread uses an object; TerminateProcessById may be called
// from any thread with Id().
class OutputProcess {
 public:
  OutputProcess() = default;
  // Closes the output, then ends and reaps a child that has not been reaped.
  ~OutputProcess();
  OutputProcess(const OutputProcess&) = delete;
  OutputProcess& operator=(const OutputProcess&) = delete;
  OutputProcess(OutputProcess&& other) noexcept;
  OutputProcess& operator=(OutputProcess&& other) noexcept;

  bool IsRunning() const { return id_ != 0; }
  uint32_t Id() const { return id_; }

  // Reads at most capacity bytes of output. Returns the count read (> 0), 0
  // at the end of the output (every holder of the write end has closed it),
  // or -1 on a read error (the system error number is kept in *systemError).
  long Read(char* buffer, size_t capacity, int* systemError = nullptr);
  // Waits at most timeoutMs for output, the end of the output or a read
  // error, that is until a Read would not block. Returns false when the time
  // ran out first. A program that hands its output to a process outside its
  // group keeps the output open after it has ended, so a reader that must
  // stay stoppable waits here, never in Read.
  bool WaitForOutput(int timeoutMs);
  void CloseOutput();

  // True once the child has ended; it stays unreaped (its id stays taken).
  // Does not block.
  bool HasExited();

  // Blocks until the child has ended, leaving it unreaped (its id stays
  // taken). Does nothing when there is no child.
  void WaitForExit();
  // Ends the child if it still runs and everything it started that is still
  // in its group (POSIX: its process group; Windows: its job), so that
  // nothing of a run outlives it. The child stays unreaped. Only its owner
  // calls this; a stop from another thread uses TerminateProcessById.
  void TerminateTree();

  // Releases the ended child's id. Call WaitForExit first; a child that is
  // still running is waited for.
  void Reap();

 private:
  friend SpawnError SpawnWithJoinedOutput(const std::wstring&, OutputProcess*, int*);

  intptr_t output_ = -1;  // the read end: a descriptor (POSIX) or a HANDLE (Windows); -1 = none
  intptr_t process_ = 0;  // Windows: the process HANDLE, held until Reap so the id stays reserved
  intptr_t job_ = 0;      // Windows: the job HANDLE the child runs in; 0 = none
  uint32_t id_ = 0;
  bool reaped_ = true;
};

// Starts the program that the command line names (split as above) with its
// arguments, the caller's current folder and environment, standard input
// inherited and standard output and standard error joined into one new pipe
// whose read end goes to *process. The child receives only the write end of
// that pipe: no other pipe of this process leaks into it, so a second task's
// child never holds the first task's output open. A program name without a
// path separator is searched for in PATH. On failure *process is unchanged and
// *systemError (when given) holds the system error number.
// No child outlives this process: on Windows it runs in a job of its own that
// ends with everything in it when this process ends, however it ends; on
// Linux it is sent SIGKILL when the thread that started it ends (so start it
// on a thread that outlives the run), and what it started that writes to the
// output ends at its next write, the output being closed.
SpawnError SpawnWithJoinedOutput(const std::wstring& commandLine, OutputProcess* process,
                                 int* systemError = nullptr);

// Ends the process with this id at once, and what it started: on POSIX what
// is in its process group, on Windows what is in its job. Returns false when
// no such process could be ended.
// Only pass the id of an unreaped child of this process (one whose
// OutputProcess has not yet been reaped), so that the id names no stranger.
bool TerminateProcessById(uint32_t processId);

}  // namespace platform
}  // namespace orv
