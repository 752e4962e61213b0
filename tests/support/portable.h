// The few system calls tests make, on POSIX and on Windows (where the
// suites run under wine), so a test reads the same on both.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <direct.h>
#include <io.h>
#include <locale.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <locale.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace orvtest {

inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// The system's ANSI code page; 0 where there is none (POSIX).
inline unsigned ansiCodePage() {
#ifdef _WIN32
  return GetACP();
#else
  return 0;
#endif
}

inline std::tm utcTime(std::time_t when) {
  std::tm out{};
#ifdef _WIN32
  gmtime_s(&out, &when);
#else
  gmtime_r(&when, &out);
#endif
  return out;
}

// A new, empty folder under base; empty on failure.
inline std::string makeTempFolder(const std::string& base) {
#ifdef _WIN32
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = base + "\\orvtest-" + std::to_string(random());
    if (_mkdir(path.c_str()) == 0) return path;
  }
  return std::string();
#else
  std::string tmpl = base + "/orvtest-XXXXXX";
  if (::mkdtemp(&tmpl[0]) == nullptr) return std::string();
  return tmpl;
#endif
}

inline std::string tempBase() {
  const char* base = std::getenv("TMPDIR");
  if (base != nullptr && *base) return base;
#ifdef _WIN32
  char buffer[MAX_PATH + 1] = {0};
  const DWORD n = GetTempPathA(sizeof(buffer), buffer);
  if (n > 0 && n < sizeof(buffer)) {
    std::string path(buffer, n);
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
  }
#endif
  return "/tmp";
}

inline bool makeFolder(const std::string& path) {
#ifdef _WIN32
  return _mkdir(path.c_str()) == 0;
#else
  return ::mkdir(path.c_str(), 0700) == 0;
#endif
}

// A symbolic link at link naming target; false where the system (or the
// account) cannot make one.
inline bool makeSymbolicLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  const DWORD folder = (GetFileAttributesA(target.c_str()) & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
  if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), folder | 0x2)) return false;
  // Wine makes a Unix link that Windows calls do not show as a reparse
  // point; such a link tests nothing of Windows.
  const DWORD attributes = GetFileAttributesA(link.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  if (folder)
    RemoveDirectoryA(link.c_str());
  else
    DeleteFileA(link.c_str());
  return false;
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// A FIFO at path; false where the system has none (Windows).
inline bool makeFifo(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// Sets a file's modification time (seconds since 1970); false on failure.
inline bool setModifiedTime(const std::string& path, long long seconds) {
#ifdef _WIN32
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // 100-ns ticks since 1601.
  const unsigned long long ticks = (static_cast<unsigned long long>(seconds) + 11644473600ULL) * 10000000ULL;
  FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = SetFileTime(file, nullptr, nullptr, &when) != 0;
  CloseHandle(file);
  return ok;
#else
  struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Cuts or extends a file to size bytes; false on failure.
inline bool truncateFile(const std::string& path, long long size) {
#ifdef _WIN32
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = size;
  const bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  return ok;
#else
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

// Moves from over to, replacing what to names; false on failure.
inline bool replaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

inline std::string currentFolder() {
  char cwd[4096];
#ifdef _WIN32
  return _getcwd(cwd, sizeof cwd) ? cwd : "";
#else
  return ::getcwd(cwd, sizeof cwd) ? cwd : "";
#endif
}

// True when no running process has this id (ended and reaped, or never was).
inline bool processGone(unsigned long id) {
#ifdef _WIN32
  HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  return ::kill(static_cast<pid_t>(id), 0) == -1 && errno == ESRCH;
#endif
}

// True when no process with this id runs: ended (reaped by anyone or not)
// or never was. An orphan that ended stays a zombie where the system's first
// process does not reap, so processGone would call it running.
inline bool processEnded(unsigned long id) {
#ifdef _WIN32
  return processGone(id);
#else
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(id) + "/stat").c_str(), "r");
  if (stat == nullptr) return processGone(id);
  char text[512] = {0};
  const size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const std::string fields(text, n);
  const size_t end = fields.rfind(')');  // the name may hold blanks and parentheses
  if (end == std::string::npos || end + 2 >= fields.size()) return processGone(id);
  const char state = fields[end + 2];
  return state == 'Z' || state == 'X';
#endif
}

#ifdef _WIN32
inline std::wstring wideFromUtf8(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}
#endif

// Puts a program at `to` that runs `from` (a link on POSIX, a copy on
// Windows); both paths UTF-8. False on failure.
inline bool placeProgram(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return CopyFileW(wideFromUtf8(from).c_str(), wideFromUtf8(to).c_str(), FALSE) != 0;
#else
  return ::symlink(from.c_str(), to.c_str()) == 0;
#endif
}

// Removes a file named in UTF-8; false if it was not there or stayed.
inline bool removeFile(const std::string& path) {
#ifdef _WIN32
  return DeleteFileW(wideFromUtf8(path).c_str()) != 0;
#else
  return ::unlink(path.c_str()) == 0;
#endif
}

// Ends the process with this id at once; false if it could not be reached.
inline bool endProcess(unsigned long id) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return false;
  const bool ended = TerminateProcess(process, 1) != 0;
  CloseHandle(process);
  return ended;
#else
  return ::kill(static_cast<pid_t>(id), SIGKILL) == 0;
#endif
}

// The system's own code for a full disk, and the text it gives for it.
#ifdef _WIN32
inline constexpr int kNoSpaceCode = ERROR_DISK_FULL;
#else
inline constexpr int kNoSpaceCode = ENOSPC;
#endif

// Sets a comma-decimal locale for the calling thread while it lives; ok()
// false where the system has none.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
#ifdef _WIN32
    previousMode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    const char* current = setlocale(LC_ALL, nullptr);
    previous_ = current != nullptr ? current : "C";
    for (const char* name : {"de-DE", "German_Germany.1252", "German"}) {
      if (setlocale(LC_ALL, name) != nullptr) {
        ok_ = localeconv()->decimal_point[0] == ',';
        if (ok_) break;
      }
    }
#else
    german_ = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (german_ != static_cast<locale_t>(0)) {
      before_ = uselocale(german_);
      ok_ = true;
    }
#endif
  }
  ~CommaDecimalLocale() {
#ifdef _WIN32
    setlocale(LC_ALL, previous_.c_str());
    _configthreadlocale(previousMode_);
#else
    if (ok_) {
      uselocale(before_);
      freelocale(german_);
    }
#endif
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
#ifdef _WIN32
  int previousMode_ = 0;
  std::string previous_;
#else
  locale_t german_ = static_cast<locale_t>(0);
  locale_t before_ = static_cast<locale_t>(0);
#endif
};

// A loopback port that the system handed out and that nothing listens on:
// the socket stays bound, never listening, until the process ends, so
// connections to it are refused and no server started meanwhile by a
// parallel test can take the port over. 9 when no socket can be had.
inline int refusingLoopbackPort() {
#ifdef _WIN32
  using Socket = SOCKET;
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return 9;
  const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool valid = fd != INVALID_SOCKET;
  using Length = int;
#else
  using Socket = int;
  const Socket fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool valid = fd >= 0;
  using Length = socklen_t;
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  Length length = sizeof(address);
  int port = 9;
  if (valid && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Deliberately never closed: see above.
  return port;
}

}  // namespace orvtest
