// The few system calls tests make, on POSIX and on Windows (where the
// suites run under wine), so a test reads the same on both.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <direct.h>
#include <io.h>
#include <locale.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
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
  if (folder) RemoveDirectoryA(link.c_str()); else DeleteFileA(link.c_str());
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
