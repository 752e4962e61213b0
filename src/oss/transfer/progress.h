#pragma once

// Progress of one transfer across its workers: the handler is called one
// call at a time, the done count never decreases, a resent part counts once,
// and done reaches total only in the final call after the transfer
// succeeded (so a host never sees 100% of a transfer that then fails).

#include <cstdint>
#include <mutex>

#include "oss/OssClient.h"
#include "oss/http/transport.h"

namespace AlibabaCloud {
namespace OSS {

class TransferProgressReporter {
 public:
  // alreadyDone: bytes finished by an earlier, resumed run.
  TransferProgressReporter(const TransferProgress& progress, int64_t total, int64_t alreadyDone);

  void Add(uint64_t bytes);
  // For a file that grows while it is sent: the total becomes the bytes
  // known so far. It never shrinks, and done stays below it until Finish.
  void GrowTotal(int64_t total);
  // The last call: done == total (one 0/0 call for an empty transfer).
  void Finish();
  // The same with the final total of a file that grew while it was sent.
  void Finish(int64_t finalTotal);

 private:
  void ReportLocked(int64_t done);

  std::mutex mutex_;
  TransferProgress progress_;
  int64_t total_;
  int64_t done_;      // bytes counted
  int64_t reported_;  // bytes the handler was told about
};

// Per request (part) view: bytes of a resent attempt count only once they go
// past what earlier attempts of the same part already counted.
class PartProgress : public ByteObserver {
 public:
  explicit PartProgress(TransferProgressReporter* reporter) : reporter_(reporter) {}
  void OnBytes(size_t bytes) override;
  void OnRestart() override { current_ = 0; }
  // Each attempt begins at the start of the part.
  void NewAttempt() { current_ = 0; }

 private:
  TransferProgressReporter* reporter_;
  uint64_t counted_ = 0;
  uint64_t current_ = 0;
};

}  // namespace OSS
}  // namespace AlibabaCloud
