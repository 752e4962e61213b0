#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvmediaupload/OrvBaseTask.h"
#include "orvmediaupload/OrvOssSDKUpload.h"

namespace AlibabaCloud {
namespace OSS {
class OssClient;
class LiveUploadRequest;
class LiveUploadControl;
}  // namespace OSS
}  // namespace AlibabaCloud

class OrvRateLimiter;

// Upload of a recording while it is being written, so that the object is
// complete within moments of the recording's end instead of an upload's
// whole time after it.
//
// startUpload begins on config.filePath, which may still be growing, and
// sends each part once the file has grown past it. finish() tells the task
// that the recording is complete: every part already sent is read back and
// compared with what was sent (a muxer rewrites sizes and indexes at its
// end), the parts that changed and the rest of the file are sent, and the
// upload completes. A recording shorter than one part goes as one request.
//
// startUpload returns 0 once the object is complete, -1 for a configuration
// that fails isUploadConfigValid, -4 or -5 for a failure, and -6 after
// stopUpload or abandon(). A stopped or failed live upload keeps its
// checkpoint in checkpointDir (and a host that never calls finish ends it
// with stopUpload): the next startUpload with the same file, object and
// folder continues the same multipart upload, on the file still growing or,
// after finish(), on the finished file; so does the first start after a
// crash of the host. Without a checkpointDir a stop aborts the upload. A
// file that gets shorter or is replaced while it grows fails the upload
// (-4, error code ClientError:100007): it is aborted and the next start
// begins afresh.
//
// Thread rule: one start at a time; stopUpload, reset, setTrafficLimit,
// finish and abandon from any thread at any time. mutex_ guards
// stopRequested_, client_ and rateLimiter_; it is never held during the
// transfer or while the progress handler runs. Progress reports count
// against the bytes the file holds so far.
class ORV_API OrvOssSDKLiveUpload : public OrvBaseUpload {
 public:
  OrvOssSDKLiveUpload();
  ~OrvOssSDKLiveUpload() override;
  OrvOssSDKLiveUpload(const OrvOssSDKLiveUpload&) = delete;
  OrvOssSDKLiveUpload& operator=(const OrvOssSDKLiveUpload&) = delete;

  int32_t startUpload(const OrvUploadConfig& config) override;
  // A live upload has no log form: keeps config, returns -1.
  int32_t startUploadForLog(const OrvUploadConfig& config) override;
  int32_t pauseUpload() override;
  int32_t resumeUpload() override;
  int32_t stopUpload() override;
  // Clears a stop or an abandon that no start has consumed.
  void reset() override;
  int32_t getUploadErrorInfo(std::string& code, std::string& message) override;
  void setTrafficLimit(uint64_t limit) override;

  // The recording is complete; no byte of the file will change any more.
  // Said before a start (a host resuming after a crash), the start treats
  // the file as finished from its beginning. It holds until a start has
  // completed the object or the upload was abandoned. Returns 0.
  int32_t finish();
  // Gives the upload up: a running start ends with -6, the multipart upload
  // is aborted and the checkpoint removed; said while no start runs, the
  // next start does that to what an earlier one kept. Returns 0.
  int32_t abandon();

 private:
  static void ProgressCallback(uint32_t increment, int64_t transferred, int64_t total, void* userData);
  void updateProgress(uint32_t increment, int64_t transferred, int64_t total);

  std::unique_ptr<AlibabaCloud::OSS::OssClient> client_;
  std::unique_ptr<AlibabaCloud::OSS::LiveUploadRequest> request_;
  // Lives as long as the task, so that finish and abandon need no lock.
  const std::unique_ptr<AlibabaCloud::OSS::LiveUploadControl> control_;
  OrvRateLimiter* rateLimiter_;
  OrvOssErrorRecord lastError_;
  bool stopRequested_;
  std::mutex mutex_;
};
