// Where a request body goes: into a temp file, through MD5 and CRC-64.
// MD5 alone runs at roughly the speed loopback delivers bytes, so for large
// bodies MD5 runs on one helper thread and CRC-64 plus the file write on
// another while the connection thread keeps receiving; small bodies are
// handled inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checksum.h"
#include "file_util.h"

namespace orvserver {

class BodySink {
 public:
  explicit BodySink(TempFile& file);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // False once a file write has failed; the rest of the body is not worth reading.
  bool append(const char* data, size_t size);
  // Waits for the helpers. False if any write failed.
  bool finish();

  uint64_t size() const { return size_; }
  const std::string& md5Raw() const { return md5Raw_; }
  uint64_t crc64() const { return crc_; }

 private:
  struct Chunk {
    std::string bytes;
    std::atomic<int> pending{2};  // helpers still to handle it
  };
  using Block = std::shared_ptr<Chunk>;
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kMaxBlocksInFlight = 8;

  void submit();
  void startHelpers();
  void digestLoop();
  void writeLoop();
  Block next(std::deque<Block>& queue);
  void done(Block& block);

  TempFile& file_;
  Md5 md5_;
  uint64_t crc_ = 0;
  uint64_t size_ = 0;
  std::string md5Raw_;
  std::string current_;
  bool writeFailed_ = false;  // set by the writer, read after join or under mutex_
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> digestQueue_;  // guarded by mutex_
  std::deque<Block> writeQueue_;   // guarded by mutex_
  size_t inFlight_ = 0;            // blocks not yet done by both helpers; guarded by mutex_
  // Finished blocks' buffers, reused so each block does not cost a fresh
  // 1 MiB mapping and its page faults; guarded by mutex_.
  std::vector<std::string> spare_;
  bool closing_ = false;  // guarded by mutex_
  std::thread digester_;
  std::thread writer_;
};

}  // namespace orvserver
