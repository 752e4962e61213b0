/*
 * Computes where parts begin and end, with integer arithmetic only and no I/O. PlanParts cuts a
 * known size into equal parts, and WorkerCount limits the threads for such a plan.
 * GrowingPartLayout serves files still growing: Make must set its sizes first, then OffsetOf adds
 * up the tiers, and SizeOf and PartsFor build on OffsetOf.
 */
#include "oss/transfer/part_plan.h"

#include <algorithm>

namespace AlibabaCloud {
namespace OSS {

// *plan is written only on success. The minimum size is checked last, against the possibly
// enlarged part size, and a single part may be smaller.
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
  // Rounds up without the overflow that adding partSize first could cause: with parts of 102400,
  // 204800 bytes need 2 parts and 204801 need 3. Zero is split off because totalSize - 1 would
  // wrap.
  uint64_t count = totalSize == 0 ? 0 : (totalSize - 1) / partSize + 1;
  if (count > kMaxPartCount) {
    // For 2000000000 bytes in parts of 102400, grown is 200000, rounded up to 200704, which gives
    // 9965 parts.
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

// Zero threads count as one, and so do zero parts: 100 threads for 3 parts give 3 workers.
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
  layout->head_ = std::min(basePartSize, kHeadPartSize);
  return true;
}

uint64_t GrowingPartLayout::TierSizeOf(uint64_t index) const {
  uint64_t size = base_;
  // Index 2500 is in tier 2, so the base doubles twice. Stopping at the maximum keeps size from
  // overflowing, and the final min trims the last doubling.
  for (uint64_t tier = index / kPartsPerTier; tier > 0 && size < kMaxPartSize; --tier) size *= 2;
  return std::min(size, kMaxPartSize);
}

uint64_t GrowingPartLayout::FullSizeOf(uint64_t index) const {
  return index == 0 ? head_ : TierSizeOf(index);
}

uint64_t GrowingPartLayout::OffsetOf(uint64_t index) const {
  // Part 0 starts at 0; the formula below would subtract the head's shortfall from nothing and
  // wrap.
  if (index == 0) return 0;
  // At most ten tiers: a short loop, with no overflow below 10000 parts of 5 GiB.
  uint64_t offset = 0;
  uint64_t first = 0;
  while (first + kPartsPerTier <= index) {
    offset += kPartsPerTier * TierSizeOf(first);
    first += kPartsPerTier;
  }
  // Part 0 is summed as if it had the base size, then the difference is taken off. With a 4 MiB
  // base and 1 MiB head, part 1 starts at 1 MiB and part 1001 at 4000 + 8 - 3 = 4005 MiB.
  return offset + (index - first) * TierSizeOf(first) - (base_ - head_);
}

uint64_t GrowingPartLayout::SizeOf(uint64_t index, uint64_t fileSize) const {
  const uint64_t offset = OffsetOf(index);
  if (fileSize <= offset) return 0;
  return std::min(FullSizeOf(index), fileSize - offset);
}

bool GrowingPartLayout::PartsFor(uint64_t fileSize, uint64_t* count) const {
  if (fileSize > OffsetOf(kMaxPartCount)) return false;
  // The fewest parts whose end reaches fileSize.
  uint64_t low = 0;
  uint64_t high = kMaxPartCount;
  // Binary search works because OffsetOf rises with the index, and OffsetOf(n) is also the end of
  // the first n parts. With that 4 MiB base, a 5 MiB file gives 2.
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (OffsetOf(middle) >= fileSize) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  *count = low;
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
