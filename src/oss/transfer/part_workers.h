#pragma once

// Runs one job per part on a few worker threads. The first failure stops the
// hand-out of further parts (parts already running finish or fail on their
// own); the first error is the one reported.

#include <cstdint>
#include <functional>
#include <vector>

#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

// job(part) returns true, or false with *error set. Runs on the calling
// thread when one worker suffices. Returns true when every job succeeded.
// A job that throws counts as the first failure: the workers are joined and
// the exception is thrown again on the calling thread.
bool RunPartJobs(const std::vector<uint64_t>& parts, uint32_t workers,
                 const std::function<bool(uint64_t part, OssError* error)>& job, OssError* firstError);

}  // namespace OSS
}  // namespace AlibabaCloud
