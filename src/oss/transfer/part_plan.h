#pragma once

// How a file or object is cut into parts.

#include <cstdint>
#include <string>

namespace AlibabaCloud {
namespace OSS {

inline constexpr uint64_t kMinPartSize = 102400;      // service minimum for all but the last part
inline constexpr uint64_t kMaxPartSize = 5ULL << 30;  // service maximum of one part
inline constexpr uint64_t kMaxPartCount = 10000;
inline constexpr uint32_t kMaxTransferThreads = 64;

struct PartPlan {
  uint64_t totalSize = 0;
  uint64_t partSize = 0;
  uint64_t partCount = 0;  // 0 for an empty transfer

  uint64_t OffsetOf(uint64_t index) const { return index * partSize; }
  uint64_t SizeOf(uint64_t index) const {
    uint64_t offset = OffsetOf(index);
    return totalSize - offset < partSize ? totalSize - offset : partSize;
  }
};

// Plans totalSize in parts of requestedPartSize. A size that would need more
// than 10000 parts grows to ceil(total / 10000) rounded up to a multiple of
// 4 KiB (deterministic, so a resumed run plans the same parts). For uploads
// (multipart true) a part size under 102400 bytes for a file of several
// parts, and a part size over 5 GiB, are refused; a part size of 0 is always
// refused. Returns false with *error set when refused.
bool PlanParts(uint64_t totalSize, uint64_t requestedPartSize, bool multipart, PartPlan* plan,
               std::string* error);

// Workers for a plan: threadNum (at least 1), never more than parts, capped.
uint32_t WorkerCount(uint32_t threadNum, uint64_t partCount);

// Parts of a file whose final size is not known yet: the first
// kPartsPerTier parts have the base size, each later run of kPartsPerTier
// parts twice the size of the run before (never above the service maximum),
// so 10000 parts reach about a thousand times what uniform parts would. The
// very first part is smaller (kHeadPartSize, or the base when that is
// smaller): it holds a container's header, which muxers rewrite when the
// recording ends, and then costs little to send again. A part's place
// depends on its index alone, never on the file's size, so a part sent while
// the file grows keeps its bytes whatever the file becomes, and a resumed
// run finds the same parts.
class GrowingPartLayout {
 public:
  static constexpr uint64_t kPartsPerTier = 1000;
  static constexpr uint64_t kHeadPartSize = 1ULL << 20;

  // False with *error for a base size the service would refuse for a part
  // other than the last (below 102400 bytes or above 5 GiB).
  static bool Make(uint64_t basePartSize, GrowingPartLayout* layout, std::string* error);

  uint64_t BasePartSize() const { return base_; }
  // index < kMaxPartCount.
  uint64_t OffsetOf(uint64_t index) const;
  uint64_t FullSizeOf(uint64_t index) const;
  // The size of part index in a file of fileSize bytes that reaches into it.
  uint64_t SizeOf(uint64_t index, uint64_t fileSize) const;
  // Parts that hold fileSize bytes (0 for an empty file); false when that
  // would take more than kMaxPartCount parts.
  bool PartsFor(uint64_t fileSize, uint64_t* count) const;

 private:
  uint64_t TierSizeOf(uint64_t index) const;

  uint64_t base_ = 0;
  uint64_t head_ = 0;
};

}  // namespace OSS
}  // namespace AlibabaCloud
