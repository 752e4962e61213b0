/*
 * Runs part jobs on threads that share one queue under mutex_. Add and AddFirst put parts in, and
 * Work takes them from the front and runs each with the lock released. The first failure or Cancel
 * sets closing_, which empties the queue and is never undone. RunPartJobs wraps a pool for a list
 * known up front.
 */
#include "oss/transfer/part_workers.h"

#include <exception>
#include <memory>
#include <utility>

namespace AlibabaCloud {
namespace OSS {

bool RunPartJobs(const std::vector<uint64_t>& parts, uint32_t workers, const PartJob& job,
                 OssError* firstError) {
  // No threads are started here, so an exception from a job reaches the caller directly.
  if (workers <= 1 || parts.size() <= 1) {
    for (uint64_t part : parts) {
      if (!job(part, firstError)) return false;
    }
    return true;
  }
  std::exception_ptr thrown;
  bool ok;
  {
    PartWorkerPool pool(workers, job);
    for (uint64_t part : parts) pool.Add(part);
    // The wait also ends on failure while other jobs still run. The outcome must be copied out
    // before the pool is destroyed, and the rethrow comes after the join.
    while (!pool.WaitUntilIdle(std::chrono::hours(1))) {
    }
    ok = !pool.Failed(firstError);
    thrown = pool.Thrown();
  }  // the workers still running are joined here
  if (thrown) std::rethrow_exception(thrown);
  return ok;
}

PartWorkerPool::PartWorkerPool(uint32_t workers, PartJob job) : job_(std::move(job)) {
  threads_.reserve(workers);
  // The destructor doesn't run when a constructor throws, and destroying a joinable std::thread
  // ends the process. Cancel comes first because idle workers would otherwise wait forever and
  // block the join.
  try {
    for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    Cancel();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

PartWorkerPool::~PartWorkerPool() {
  Cancel();
  for (std::thread& thread : threads_) thread.join();
}

void PartWorkerPool::Add(uint64_t part) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    queue_.push_back(part);
  }
  work_.notify_one();
}

void PartWorkerPool::AddFirst(uint64_t part) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    queue_.push_front(part);
  }
  work_.notify_one();
}

void PartWorkerPool::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  work_.notify_all();
  // Emptying the queue can make the pool idle without a job ending, so waiters must check again.
  settled_.notify_all();
}

bool PartWorkerPool::WaitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return settled_.wait_for(lock, timeout, [this] { return failed_ || IdleLocked(); });
}

bool PartWorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return IdleLocked();
}

bool PartWorkerPool::Failed(OssError* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_ && error != nullptr) *error = firstError_;
  return failed_;
}

std::exception_ptr PartWorkerPool::Thrown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thrown_;
}

void PartWorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    const uint64_t part = queue_.front();
    queue_.pop_front();
    // Counted under the same lock as the pop, so the pool never looks idle while a part is between
    // queue and job.
    ++running_;
    // Released so that jobs run in parallel and may call Add themselves.
    lock.unlock();
    OssError error;
    bool ok = false;
    std::exception_ptr thrown;
    // An exception leaving a thread's function ends the process.
    try {
      ok = job_(part, &error);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    --running_;
    // Later failures are dropped, which keeps the first error and its exception together.
    if (!ok && !failed_) {
      failed_ = true;
      firstError_ = error;
      thrown_ = thrown;
      // The first failure ends the hand-out, as it always has.
      closing_ = true;
      queue_.clear();
      work_.notify_all();
    }
    settled_.notify_all();
  }
}

}  // namespace OSS
}  // namespace AlibabaCloud
