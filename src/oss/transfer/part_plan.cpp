#include "oss/transfer/part_plan.h"

#include <algorithm>

namespace AlibabaCloud {
namespace OSS {

bool PlanParts(uint64_t totalSize, uint64_t requestedPartSize, bool multipart, PartPlan* plan,
               std::string* error) {
  if (requestedPartSize == 0) {
    *error = "part size 0 is not allowed";
    return false;
  }
  uint64_t partSize = requestedPartSize;
  if (multipart && partSize > kMaxPartSize) {
    *error = "part size " + std::to_string(partSize) + " exceeds the maximum of " +
             std::to_string(kMaxPartSize) + " bytes";
    return false;
  }
  uint64_t count = totalSize == 0 ? 0 : (totalSize - 1) / partSize + 1;
  if (count > kMaxPartCount) {
    uint64_t grown = (totalSize - 1) / kMaxPartCount + 1;
    grown = (grown + 4095) / 4096 * 4096;
    partSize = grown;
    count = (totalSize - 1) / partSize + 1;
    if (multipart && partSize > kMaxPartSize) {
      *error = "file of " + std::to_string(totalSize) + " bytes is too large for 10000 parts";
      return false;
    }
  }
  if (multipart && count > 1 && partSize < kMinPartSize) {
    *error = "part size " + std::to_string(partSize) + " is below the minimum of " +
             std::to_string(kMinPartSize) + " bytes for a multipart upload";
    return false;
  }
  plan->totalSize = totalSize;
  plan->partSize = partSize;
  plan->partCount = count;
  return true;
}

uint32_t WorkerCount(uint32_t threadNum, uint64_t partCount) {
  uint64_t workers = std::max<uint32_t>(threadNum, 1);
  workers = std::min<uint64_t>(workers, kMaxTransferThreads);
  workers = std::min<uint64_t>(workers, std::max<uint64_t>(partCount, 1));
  return static_cast<uint32_t>(workers);
}

}  // namespace OSS
}  // namespace AlibabaCloud
