#include "oss/transfer/send_turns.h"

#include <algorithm>

namespace AlibabaCloud {
namespace OSS {
namespace {

// The longest a stop can go unseen by a worker waiting for a turn (the
// transport polls in slices of the same length).
constexpr std::chrono::milliseconds kDisableCheck(50);

}  // namespace

uint32_t WorkersFor(uint32_t sending, uint64_t parts, int64_t roundTripUs) {
  const uint64_t workers = roundTripUs >= kOverlapFromRoundTripUs ? sending + 1ULL : sending;
  return static_cast<uint32_t>(std::min<uint64_t>(workers, std::max<uint64_t>(parts, 1)));
}

bool SendTurns::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (free_ == 0) {
    if (gate_.IsDisabled()) return false;
    freed_.wait_for(lock, kDisableCheck);
  }
  if (gate_.IsDisabled()) return false;
  --free_;
  return true;
}

void SendTurns::Give() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

void GiveTurnWhenSent::OnBytes(size_t bytes) {
  if (inner_ != nullptr) inner_->OnBytes(bytes);
  seen_ += bytes;
  if (seen_ >= bytes_) turn_->Give();
}

void GiveTurnWhenSent::OnRestart() {
  if (inner_ != nullptr) inner_->OnRestart();
  seen_ = 0;
}

void GiveTurnBeforeEnd::OnBytes(size_t bytes) {
  if (inner_ != nullptr) inner_->OnBytes(bytes);
  const Clock::time_point now = Clock::now();
  if (seen_ == 0) {
    firstByte_ = now;
    seen_ = bytes;
    return;
  }
  seen_ += bytes;
  if (seen_ >= bytes_) {
    turn_->Give();
    return;
  }
  if (leadUs_ <= 0) return;
  // The rest at the rate so far, in microseconds: rest * receiving / seen,
  // once a quarter of a round trip has been seen arrive. The first chunks
  // come microseconds apart (what queued while the reader was busy), and a
  // rate taken from them would free the turn at once.
  const auto receiving = std::chrono::duration_cast<std::chrono::microseconds>(now - firstByte_).count();
  if (receiving < leadUs_ / 4) return;
  const double restUs = static_cast<double>(bytes_ - seen_) * static_cast<double>(receiving) / seen_;
  if (restUs <= static_cast<double>(leadUs_)) turn_->Give();
}

void GiveTurnBeforeEnd::OnRestart() {
  if (inner_ != nullptr) inner_->OnRestart();
  seen_ = 0;
}

}  // namespace OSS
}  // namespace AlibabaCloud
