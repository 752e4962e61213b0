#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvtest {

// Sends one standard stream (stdout or stderr) to a temporary file while it
// lives, so a test can read exactly the bytes written to it.
class StreamCapture {
 public:
  explicit StreamCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    std::fflush(stream_);
    char path[] = "/tmp/orv-stream-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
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
    off_t offset = 0;
    ssize_t got;
    while ((got = ::pread(file_, buffer, sizeof(buffer), offset)) > 0) {
      out.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }

  FILE* stream_;
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace orvtest
