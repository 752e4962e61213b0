/*
 * Adds up bytes from several parts under one mutex and passes them to the progress handler as
 * increments. PartProgress feeds Add, and Finish makes the closing report.
 */
#include "oss/transfer/progress.h"

#include <algorithm>

namespace AlibabaCloud {
namespace OSS {

TransferProgressReporter::TransferProgressReporter(const TransferProgress& progress, int64_t total,
                                                   int64_t alreadyDone)
    : progress_(progress), total_(total), done_(alreadyDone), reported_(alreadyDone) {}

void TransferProgressReporter::Add(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ += static_cast<int64_t>(bytes);
  // Hold the last byte back until Finish.
  ReportLocked(std::min(done_, total_ - 1));
}

void TransferProgressReporter::GrowTotal(int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = std::max(total_, total);
}

void TransferProgressReporter::Finish(int64_t finalTotal) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = finalTotal;
  }
  // The lock is released first because Finish takes the same non-recursive mutex.
  Finish();
}

void TransferProgressReporter::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = total_;
  if (progress_.Handler == nullptr) return;
  int64_t increment = total_ - reported_;
  reported_ = total_;
  // A final total below what was already reported gives an increment of 0, not a negative one.
  progress_.Handler(static_cast<uint32_t>(std::max<int64_t>(increment, 0)), total_, total_,
                    progress_.UserData);
}

void TransferProgressReporter::ReportLocked(int64_t done) {
  if (done <= reported_ || progress_.Handler == nullptr) return;
  int64_t increment = done - reported_;
  reported_ = done;
  // Called with mutex_ held, so reports arrive one at a time; the handler must not call back into
  // this reporter.
  progress_.Handler(static_cast<uint32_t>(increment), done, total_, progress_.UserData);
}

void PartProgress::OnBytes(size_t bytes) {
  current_ += bytes;
  // counted_ is a high-water mark: at 500, a current_ of 400 reports nothing.
  if (current_ > counted_) {
    reporter_->Add(current_ - counted_);
    counted_ = current_;
  }
}

}  // namespace OSS
}  // namespace AlibabaCloud
