#include "oss/transfer/part_workers.h"

#include <mutex>
#include <thread>

namespace AlibabaCloud {
namespace OSS {

bool RunPartJobs(const std::vector<uint64_t>& parts, uint32_t workers,
                 const std::function<bool(uint64_t part, OssError* error)>& job, OssError* firstError) {
  std::mutex mutex;
  size_t next = 0;
  bool failed = false;
  auto work = [&] {
    for (;;) {
      uint64_t part;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed || next >= parts.size()) return;
        part = parts[next++];
      }
      OssError error;
      if (!job(part, &error)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) *firstError = error;
        failed = true;
        return;
      }
    }
  };
  if (workers <= 1 || parts.size() <= 1) {
    work();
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
  return !failed;
}

}  // namespace OSS
}  // namespace AlibabaCloud
