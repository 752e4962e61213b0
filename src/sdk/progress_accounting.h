#pragma once

#include <cstdint>

#include "core/monotonic_clock.h"
#include "orvmediaupload/OrvUploadConfig.h"

namespace orv {
namespace sdk {

// Reports reach the host at most once per this interval, plus one at every
// call that completes the transfer.
inline constexpr int64_t kReportIntervalMs = 1000;

// The report for one interval: `bytesSinceReport` bytes counted over
// `elapsedMs` (at least kReportIntervalMs unless the transfer is complete).
// A completion report carries no speed and no time left. A total of 0 (an
// empty object) counts as complete, progress 1.
inline OrvUploadPrgInfo MakeProgressReport(int64_t bytesSinceReport, int64_t elapsedMs, int64_t transferred,
                                           int64_t total) {
  OrvUploadPrgInfo info;
  info.transferredSize = 0;
  info.totalSize = 0;
  info.remainingTime = 0;
  info.speed = 0;
  info.progress = 0.0f;
  if (total == 0) {
    info.progress = 1.0f;
  } else {
    // Converted through double as the host's records always have been, then
    // divided in single precision.
    info.progress =
        static_cast<float>(static_cast<double>(transferred)) / static_cast<float>(static_cast<double>(total));
  }
  if (transferred != total && elapsedMs > 0) {
    info.speed = (bytesSinceReport * 1000) / elapsedMs;
    if (info.speed > 0) info.remainingTime = (total - transferred) / info.speed;
  }
  info.transferredSize = transferred;
  info.totalSize = total;
  return info;
}

// One progress step of the client layer. The layer calls it one call at a
// time per transfer, so the two counters need no lock. Between reports it
// does one addition and one clock reading and allocates nothing. The clock is
// read again after the handler returns, so time spent in the host's handler
// counts in no interval.
inline void AccountProgress(int64_t& lastReportTime, int64_t& bytesSinceReport,
                            const OrvMediaUploadProgress& progressHandler, uint32_t increment,
                            int64_t transferred, int64_t total) {
  bytesSinceReport += increment;
  const int64_t elapsed = static_cast<int64_t>(orv::MonotonicNowMs()) - lastReportTime;
  if (elapsed < kReportIntervalMs && transferred != total) return;

  const OrvUploadPrgInfo info = MakeProgressReport(bytesSinceReport, elapsed, transferred, total);
  if (progressHandler.handler) progressHandler.handler(info, progressHandler.userData);

  bytesSinceReport = 0;
  lastReportTime = static_cast<int64_t>(orv::MonotonicNowMs());
}

}  // namespace sdk
}  // namespace orv
