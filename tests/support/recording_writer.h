// A file written the way a recorder's muxer writes one: through one open
// handle, appended to, and rewritten in place at earlier offsets (a
// container's sizes and index at the end). Every change is flushed at once,
// so a reader in another thread or process sees it, and the writer keeps
// what the file holds for the test to compare with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvtest {

class RecordingWriter {
 public:
  explicit RecordingWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    EXPECT_NE(file_, nullptr) << "cannot create " << path;
  }
  ~RecordingWriter() { close(); }
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  void append(const std::string& bytes) { rewrite(content_.size(), bytes); }

  void rewrite(uint64_t offset, const std::string& bytes) {
    ASSERT_NE(file_, nullptr);
    ASSERT_LE(offset, content_.size());
    ASSERT_EQ(std::fseek(file_, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file_), bytes.size());
    ASSERT_EQ(std::fflush(file_), 0);
    if (content_.size() < offset + bytes.size()) content_.resize(offset + bytes.size());
    content_.replace(offset, bytes.size(), bytes);
  }

  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  // What the file holds.
  const std::string& content() const { return content_; }
  uint64_t size() const { return content_.size(); }

 private:
  std::FILE* file_;
  std::string content_;
};

}  // namespace orvtest
