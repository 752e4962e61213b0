#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/portable.h"

namespace orvtest {

// Sends one standard stream (stdout or stderr) to a temporary file while it
// lives, so a test can read exactly the bytes written to it.
class StreamCapture {
 public:
  explicit StreamCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    std::fflush(stream_);
    std::string path = tempBase() + "/orv-stream-XXXXXX";
    file_ = ::mkstemp(&path[0]);
    path_ = path;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~StreamCapture() { restore(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Everything written so far; the stream stays captured.
  std::string text() {
    std::fflush(stream_);
    std::string out;
    char buffer[4096];
    const auto end = ::lseek(file_, 0, SEEK_CUR);
    ::lseek(file_, 0, SEEK_SET);
    long got;
    while ((got = static_cast<long>(::read(file_, buffer, sizeof(buffer)))) > 0) {
      out.append(buffer, static_cast<size_t>(got));
    }
    ::lseek(file_, end, SEEK_SET);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    // Removed only once closed: Windows keeps an open file's name taken.
    ::unlink(path_.c_str());
    saved_ = -1;
  }

  FILE* stream_;
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace orvtest
