/*
 * Cuts a body into 1 MiB blocks and puts each full one on two queues, one for the MD5 thread and
 * one for the thread that does CRC-64 and the file write. Each queue has a single consumer, so
 * digests and file see the blocks in arrival order. The helpers start with the first full block; a
 * smaller body is handled wholly in finish(), which must run before the digests are read.
 */
#include "body_sink.h"

namespace orvserver {

BodySink::BodySink(TempFile& file) : file_(file) { current_.reserve(kBlockSize); }

// Joins the helpers if the owner did not; destroying a running std::thread would terminate the
// process.
BodySink::~BodySink() { finish(); }

bool BodySink::append(const char* data, size_t size) {
  size_ += size;
  while (size > 0) {
    size_t n = std::min(size, kBlockSize - current_.size());
    current_.append(data, n);
    data += n;
    size -= n;
    // A body of 2.5 MiB submits two blocks and leaves 0.5 MiB in current_ for finish().
    if (current_.size() == kBlockSize) submit();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return !writeFailed_;
}

void BodySink::submit() {
  if (!digester_.joinable()) startHelpers();
  auto block = std::make_shared<Chunk>();
  block->bytes = std::move(current_);
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded memory: at most kMaxBlocksInFlight blocks wait for the helpers.
  cv_.wait(lock, [&] { return inFlight_ < kMaxBlocksInFlight; });
  // current_ was moved into the block, so it needs a buffer again: a finished block's if there is
  // one, else a new one.
  if (!spare_.empty()) {
    current_ = std::move(spare_.back());
    spare_.pop_back();
    current_.clear();
  } else {
    current_ = std::string();
    current_.reserve(kBlockSize);
  }
  ++inFlight_;
  digestQueue_.push_back(block);
  writeQueue_.push_back(block);
  cv_.notify_all();
}

void BodySink::startHelpers() {
  digester_ = std::thread([this] { digestLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

BodySink::Block BodySink::next(std::deque<Block>& queue) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return closing_ || !queue.empty(); });
  // Closing alone does not end a helper: queued blocks are handed out first, and null comes only
  // once the queue is empty.
  if (queue.empty()) return nullptr;
  Block b = std::move(queue.front());
  queue.pop_front();
  return b;
}

void BodySink::done(Block& block) {
  // The helper that brings pending to 0 is the last user of the bytes, so it alone may take the
  // buffer back.
  if (--block->pending == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(block->bytes));
    block.reset();
    --inFlight_;
    cv_.notify_all();
  }
}

void BodySink::digestLoop() {
  while (Block b = next(digestQueue_)) {
    md5_.update(b->bytes.data(), b->bytes.size());
    done(b);
  }
}

void BodySink::writeLoop() {
  while (Block b = next(writeQueue_)) {
    bool ok = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // After a failed write the blocks still pass through done(); otherwise inFlight_ would stay
      // up and submit() would wait forever.
      ok = !writeFailed_;
    }
    // CRC-64 rides with the write: MD5 alone is the slowest step, so it gets a thread to itself.
    crc_ = crc64Update(crc_, b->bytes.data(), b->bytes.size());
    if (ok && !file_.writeAll(b->bytes.data(), b->bytes.size())) {
      std::lock_guard<std::mutex> lock(mutex_);
      writeFailed_ = true;
    }
    done(b);
  }
}

bool BodySink::finish() {
  // A repeated call, such as the destructor's, gives the same answer without finishing the MD5
  // twice.
  if (finished_) return !writeFailed_;
  finished_ = true;
  if (digester_.joinable()) {
    {
      // Set under the mutex, so a helper that has just tested its condition cannot miss the
      // wake-up.
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
    digester_.join();
    writer_.join();
  }
  // The tail (or a small body) is handled here, after every queued block.
  if (!current_.empty()) {
    md5_.update(current_.data(), current_.size());
    crc_ = crc64Update(crc_, current_.data(), current_.size());
    if (!writeFailed_ && !file_.writeAll(current_.data(), current_.size())) writeFailed_ = true;
    current_.clear();
  }
  md5Raw_ = md5_.finishRaw();
  return !writeFailed_;
}

}  // namespace orvserver
