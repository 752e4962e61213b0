#include "tool/output_parser.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/c_locale_numbers.h"

namespace orv {
namespace tool {
namespace {

constexpr char kSizeMarker[] = "size: ";
constexpr char kOkSizeMarker[] = "OK size: ";
constexpr char kProgressMarker[] = ", Progress: ";
constexpr char kSpeedMarker[] = "%, Speed: ";
constexpr char kUnitMarker[] = "KB/s";

// The host may have set a locale whose decimal mark is a comma.
double ReadDouble(const std::string& text) { return platform::ReadDoubleC(text.c_str()); }
int64_t ReadInteger(const std::string& text) { return platform::ReadInt64C(text.c_str()); }

// From just after the opening marker up to the closing marker; to the end of
// the chunk when the closing marker's first occurrence comes earlier.
std::string Field(const std::string& chunk, size_t openAt, size_t openLength, size_t closeAt) {
  const size_t start = openAt + openLength;
  if (closeAt >= start) return chunk.substr(start, closeAt - start);
  return chunk.substr(start);
}

std::string WithoutCommas(std::string text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != ',') kept.push_back(c);
  }
  return kept;
}

int64_t SaturatingTruncate(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

bool ParseProgressStatement(const std::string& chunk, int64_t& totalSize, int64_t& okSize, double& percent,
                            double& speed) {
  const size_t sizeAt = chunk.find(kSizeMarker);
  const size_t okSizeAt = chunk.find(kOkSizeMarker);
  const size_t progressAt = chunk.find(kProgressMarker);
  const size_t speedAt = chunk.find(kSpeedMarker);
  const size_t unitAt = chunk.find(kUnitMarker);
  if (sizeAt == std::string::npos || okSizeAt == std::string::npos || progressAt == std::string::npos ||
      speedAt == std::string::npos || unitAt == std::string::npos) {
    return false;
  }

  std::string total = WithoutCommas(Field(chunk, sizeAt, sizeof(kSizeMarker) - 1, okSizeAt));
  const size_t dot = total.find('.');
  if (dot != std::string::npos) total.resize(dot);
  const std::string done = WithoutCommas(Field(chunk, okSizeAt, sizeof(kOkSizeMarker) - 1, progressAt));
  const std::string percentText = Field(chunk, progressAt, sizeof(kProgressMarker) - 1, speedAt);
  const std::string speedText = WithoutCommas(Field(chunk, speedAt, sizeof(kSpeedMarker) - 1, unitAt));

  totalSize = ReadInteger(total);
  okSize = ReadInteger(done);
  percent = ReadDouble(percentText);
  speed = ReadDouble(speedText) * 1024.0;
  return true;
}

OrvUploadPrgInfo MakeProgressReport(int64_t totalSize, int64_t okSize, double percent, double speed) {
  OrvUploadPrgInfo info;
  info.transferredSize = okSize;
  info.totalSize = totalSize;
  // The difference wraps like 64-bit hardware arithmetic instead of being
  // undefined for extreme sizes.
  const int64_t left = static_cast<int64_t>(static_cast<uint64_t>(totalSize) - static_cast<uint64_t>(okSize));
  info.remainingTime = speed > 0 ? SaturatingTruncate(static_cast<double>(left) / speed) : 0;
  info.speed = SaturatingTruncate(speed);
  info.progress = static_cast<float>(percent / 100.0);
  return info;
}

}  // namespace tool
}  // namespace orv
