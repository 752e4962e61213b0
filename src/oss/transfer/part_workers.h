#pragma once

// Runs one job per part on a few worker threads. The first failure stops the
// hand-out of further parts (parts already running finish or fail on their
// own); the first error is the one reported.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

using PartJob = std::function<bool(uint64_t part, OssError* error)>;

// job(part) returns true, or false with *error set. Runs on the calling
// thread when one worker suffices. Returns true when every job succeeded.
// A job that throws counts as the first failure: the workers are joined and
// the exception is thrown again on the calling thread.
bool RunPartJobs(const std::vector<uint64_t>& parts, uint32_t workers, const PartJob& job,
                 OssError* firstError);

// Workers that take parts as they are handed in, for a transfer whose parts
// become known while it runs. Parts are taken in the order they were added.
// Thread rule: every member may be called from any thread, Add from a job
// too; the destructor stops the hand-out and joins the workers, so jobs
// already running end first (a disabled client ends them at once).
class PartWorkerPool {
 public:
  // Starts the worker threads; a failure to start one propagates after the
  // ones already started have been joined.
  PartWorkerPool(uint32_t workers, PartJob job);
  ~PartWorkerPool();
  PartWorkerPool(const PartWorkerPool&) = delete;
  PartWorkerPool& operator=(const PartWorkerPool&) = delete;

  // Ignored once a job has failed or the pool was cancelled.
  void Add(uint64_t part);
  // The same, taken before every part waiting: for short jobs that decide
  // what the long ones will be.
  void AddFirst(uint64_t part);
  // No part is handed out any more; jobs that run go on to their end.
  void Cancel();
  // Waits at most `timeout` until every part added so far has ended or a
  // job has failed. True when that happened (see Failed), false on timeout.
  bool WaitUntilIdle(std::chrono::milliseconds timeout);
  bool Idle() const;
  // True (with the first job's error in *error, when given) once a job
  // failed; a job that threw counts as failed, its error left empty.
  bool Failed(OssError* error = nullptr) const;
  // What the first failing job threw, if it threw: for the caller to throw
  // again on its own thread once it has tidied up.
  std::exception_ptr Thrown() const;

 private:
  void Work();
  bool IdleLocked() const { return queue_.empty() && running_ == 0; }

  const PartJob job_;
  mutable std::mutex mutex_;
  std::condition_variable work_;     // a part was added, or the pool ends
  std::condition_variable settled_;  // a job ended
  std::deque<uint64_t> queue_;       // guarded by mutex_
  uint32_t running_ = 0;             // guarded by mutex_
  bool failed_ = false;              // guarded by mutex_
  bool closing_ = false;             // guarded by mutex_: no more hand-out
  OssError firstError_;              // guarded by mutex_
  std::exception_ptr thrown_;        // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace OSS
}  // namespace AlibabaCloud
