#pragma once

// The live upload: a multipart upload of a file that is still being
// written (a recording), sent part by part while it grows, and completed
// within moments of the writer's end.
//
// A writer that appends may also go back and rewrite earlier bytes (a
// container's sizes, index and seek table, written when the recording
// ends), so nothing here assumes that bytes once written are final. Each
// part goes once the file has grown past it by a margin; when the host says
// the file is complete (Finish), every part already sent is read back and
// compared, by CRC-64, with what was sent, each part that changed is sent
// again, the rest of the file follows, and the upload completes. A file
// that never reached one part goes as one request.
//
// The checkpoint (kind "live-upload", beside the resumable upload's) keeps
// the upload id and every part sent, so a start after a crash, a stop or a
// failure continues the same multipart upload, on the file still growing or
// on the finished one. The checkpoint binds to the file itself (its file id
// and device), not to a size or a time that change as it grows; the parts
// are proven by the read-back at the end.
//
// While the file grows, a file that gets shorter, or a path that comes to
// name another file (replaced, removed), ends the upload with
// kSourceChangedCode: it is aborted and its checkpoint removed, so that the
// next start begins afresh. A file changed after Finish fails the run with
// the checkpoint kept; the next start with Finish reads every part back
// again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "oss/OssClient.h"

namespace AlibabaCloud {
namespace OSS {

// Parts go once the file reaches this far past their end (or one part, if
// smaller): a writer that seeks back a little to fill in a size it has just
// learned then does so before the part is read. Every byte of it is sent
// after the stop; a rewrite further back costs one part sent again.
inline constexpr uint64_t kDefaultLiveMarginBytes = 1ULL << 20;
// How often the file's size is looked at while it grows.
inline constexpr int64_t kDefaultLivePollMs = 250;
// The abort of an abandoned upload whose parts were in flight is made by a
// client disabled to end them: one try, ended after this long.
inline constexpr int64_t kAbandonAbortMs = 3000;

class LiveUploadRequest {
 public:
  LiveUploadRequest(std::string bucket, std::string key, std::string filePath, std::string checkpointDir);
  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const std::string& FilePath() const { return filePath_; }
  const std::string& CheckpointDir() const { return checkpointDir_; }
  // The size of the first parts; see GrowingPartLayout for the later ones.
  uint64_t PartSize() const { return partSize_; }
  uint32_t ThreadNum() const { return threadNum_; }
  const TransferProgress& TransferProgressRecord() const { return progress_; }
  // 0: the default margin.
  uint64_t MarginBytes() const { return marginBytes_; }
  int64_t PollIntervalMs() const { return pollIntervalMs_; }
  void setPartSize(uint64_t size) { partSize_ = size; }
  void setThreadNum(uint32_t n) { threadNum_ = n; }
  void setTransferProgress(const TransferProgress& p) { progress_ = p; }
  void setMarginBytes(uint64_t bytes) { marginBytes_ = bytes; }
  void setPollIntervalMs(int64_t ms) { pollIntervalMs_ = ms; }

 private:
  std::string bucket_, key_, filePath_, checkpointDir_;
  uint64_t partSize_ = kDefaultPartSize;
  uint32_t threadNum_ = kDefaultThreadNum;
  TransferProgress progress_;
  uint64_t marginBytes_ = 0;
  int64_t pollIntervalMs_ = kDefaultLivePollMs;
};

// What the host tells a live upload, from any thread, before or while it
// runs. A request made before the run is seen when it begins. Nothing here
// clears a request: the owner does, once it has been consumed (a finish
// once the object is complete, an abandon once a run has acted on it).
class LiveUploadControl {
 public:
  // The file is complete: no byte will change any more.
  void Finish();
  // Give the upload up: end it, abort the multipart upload and remove the
  // checkpoint. A run sees it between its steps and disables its client
  // when parts are in flight; a host that disables the client too (to end
  // a request of the run at once) gets the same end.
  void Abandon();
  bool FinishRequested() const;
  bool AbandonRequested() const;
  void ClearFinish();
  void ClearAbandon();
  // Waits at most `timeout` for Finish or Abandon; true when either stands.
  bool WaitForRequest(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool finish_ = false;   // guarded by mutex_
  bool abandon_ = false;  // guarded by mutex_
};

// What a run did, for the host's log and the bench.
struct LiveUploadStats {
  uint64_t partsSentWhileGrowing = 0;  // read before the file was complete
  // Parts read before the file was complete (by this run or the one before
  // it), read again at the end.
  uint64_t partsReadBack = 0;
  uint64_t bytesReadBack = 0;
  uint64_t partsSentAgain = 0;  // of those, the ones that had changed
  uint64_t bytesSentAgain = 0;
  uint64_t partsSentAtFinish = 0;  // the tail: parts not sent before the file was complete
  uint64_t bytesSentAtFinish = 0;
  bool oneRequest = false;  // the whole file went as one PutObject
  // From the moment the run saw Finish to the end of the read-back.
  int64_t readBackMs = 0;
};

// Blocks until the object is complete (after Finish), the run fails, the
// client is disabled (DisableRequest: a stop, which keeps the checkpoint for
// a later run) or the upload is abandoned (error kAbandonedCode). stats,
// when given, is filled however the run ends.
PutObjectOutcome LiveUploadObject(const OssClient& client, const LiveUploadRequest& request,
                                  LiveUploadControl& control, LiveUploadStats* stats = nullptr);

}  // namespace OSS
}  // namespace AlibabaCloud
