#include "oss/transfer/part_workers.h"

#include <exception>
#include <mutex>
#include <thread>

namespace AlibabaCloud {
namespace OSS {

bool RunPartJobs(const std::vector<uint64_t>& parts, uint32_t workers,
                 const std::function<bool(uint64_t part, OssError* error)>& job, OssError* firstError) {
  std::mutex mutex;
  size_t next = 0;
  bool failed = false;
  std::exception_ptr thrown;  // guarded by mutex
  auto work = [&] {
    for (;;) {
      uint64_t part;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed || next >= parts.size()) return;
        part = parts[next++];
      }
      OssError error;
      bool done;
      // An exception leaving a thread's function ends the process.
      try {
        done = job(part, &error);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) thrown = std::current_exception();
        failed = true;
        return;
      }
      if (!done) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) *firstError = error;
        failed = true;
        return;
      }
    }
  };
  if (workers <= 1 || parts.size() <= 1) {
    work();
    if (thrown) std::rethrow_exception(thrown);
    return !failed;
  }
  std::vector<std::thread> threads;
  threads.reserve(workers);
  try {
    for (uint32_t i = 0; i < workers; ++i) threads.emplace_back(work);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
    }
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
  if (thrown) std::rethrow_exception(thrown);
  return !failed;
}

}  // namespace OSS
}  // namespace AlibabaCloud
