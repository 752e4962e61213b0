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

bool GrowingPartLayout::Make(uint64_t basePartSize, GrowingPartLayout* layout, std::string* error) {
  if (basePartSize < kMinPartSize || basePartSize > kMaxPartSize) {
    *error = "part size " + std::to_string(basePartSize) + " is outside " + std::to_string(kMinPartSize) +
             " to " + std::to_string(kMaxPartSize) + " bytes";
    return false;
  }
  layout->base_ = basePartSize;
  return true;
}

uint64_t GrowingPartLayout::FullSizeOf(uint64_t index) const {
  uint64_t size = base_;
  for (uint64_t tier = index / kPartsPerTier; tier > 0 && size < kMaxPartSize; --tier) size *= 2;
  return std::min(size, kMaxPartSize);
}

uint64_t GrowingPartLayout::OffsetOf(uint64_t index) const {
  // At most ten tiers: a short loop, with no overflow below 10000 parts of 5 GiB.
  uint64_t offset = 0;
  uint64_t first = 0;
  while (first + kPartsPerTier <= index) {
    offset += kPartsPerTier * FullSizeOf(first);
    first += kPartsPerTier;
  }
  return offset + (index - first) * FullSizeOf(first);
}

uint64_t GrowingPartLayout::SizeOf(uint64_t index, uint64_t fileSize) const {
  const uint64_t offset = OffsetOf(index);
  if (fileSize <= offset) return 0;
  return std::min(FullSizeOf(index), fileSize - offset);
}

bool GrowingPartLayout::PartsFor(uint64_t fileSize, uint64_t* count) const {
  uint64_t parts = 0;
  uint64_t covered = 0;
  while (covered < fileSize) {
    if (parts == kMaxPartCount) return false;
    // A whole tier at once while the file reaches past it.
    const uint64_t tierBytes = kPartsPerTier * FullSizeOf(parts);
    if (parts % kPartsPerTier == 0 && fileSize - covered >= tierBytes) {
      covered += tierBytes;
      parts += kPartsPerTier;
      continue;
    }
    covered += FullSizeOf(parts);
    ++parts;
  }
  *count = parts;
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
