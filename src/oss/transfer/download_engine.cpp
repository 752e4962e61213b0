#include "oss/transfer/download_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "oss/OssClientImpl.h"
#include "oss/OssOperations.h"
#include "oss/log.h"
#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"
#include "oss/object_calls.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/checkpoint_log.h"
#include "oss/transfer/local_file.h"
#include "oss/transfer/part_plan.h"
#include "oss/transfer/part_workers.h"
#include "oss/transfer/progress.h"

namespace AlibabaCloud {
namespace OSS {

std::string DownloadTempPath(const std::string& target) { return target + ".orvtmp"; }

namespace {

class DownloadRun {
 public:
  DownloadRun(const OssClient& client, const DownloadObjectRequest& request)
      : impl_(client.impl()), request_(request) {}

  GetObjectOutcome Run();

 private:
  bool Resume();
  bool StartOver(OssError* error);
  bool DownloadOnePart(uint64_t index, TransferProgressReporter* reporter, OssError* error);
  bool SaveCheckpoint(OssError* error);
  void DiscardCheckpoint() {
    log_.Close();
    if (!checkpointPath_.empty()) RemoveFileQuietly(checkpointPath_);
  }
  void DiscardTemp() {
    fd_.Reset();
    RemoveFileQuietly(tempPath_);
  }

  OssClientImpl& impl_;
  const DownloadObjectRequest& request_;
  std::string targetPath_;
  std::string tempPath_;
  std::string checkpointPath_;
  ObjectMetadata object_;
  PartPlan plan_;
  UniqueFd fd_;
  std::mutex mutex_;  // guards checkpoint_
  DownloadCheckpoint checkpoint_;
  CheckpointLog log_;
};

GetObjectOutcome DownloadRun::Run() {
  OssError error;
  if (impl_.IsDisabled()) return GetObjectOutcome(DisabledError());
  if (!CheckObjectName(request_.Bucket(), request_.Key(), &error)) return GetObjectOutcome(error);
  if (!CheckTargetFolder(request_.DownloadFilePath(), &error)) return GetObjectOutcome(error);
  if (request_.PartSize() == 0)
    return GetObjectOutcome(OssError(kInvalidArgumentCode, "part size 0 is not allowed"));
  targetPath_ = AbsolutePath(request_.DownloadFilePath());
  tempPath_ = DownloadTempPath(request_.DownloadFilePath());
  if (!request_.CheckpointDir().empty()) {
    if (!EnsureDirectory(request_.CheckpointDir(), &error)) return GetObjectOutcome(error);
    checkpointPath_ = CheckpointPathFor(request_.CheckpointDir(), "download", request_.Bucket(),
                                        request_.Key(), targetPath_);
  }

  auto head = WithRetries<ObjectMetadata>(
      impl_, [&] { return HeadObjectAttempt(impl_, request_.Bucket(), request_.Key()); });
  if (!head.ok) return GetObjectOutcome(head.error);
  object_ = head.value;
  std::string why;
  if (!PlanParts(object_.contentLength, request_.PartSize(), false, &plan_, &why)) {
    return GetObjectOutcome(OssError(kInvalidArgumentCode, why));
  }

  if (Resume()) {
    // Written afresh without the parts found damaged, so the records of this
    // run follow a document of its own.
    if (!SaveCheckpoint(&error)) return GetObjectOutcome(error);
  } else if (!StartOver(&error)) {
    return GetObjectOutcome(error);
  }

  std::set<uint64_t> done;
  int64_t alreadyDone = 0;
  for (const auto& part : checkpoint_.parts) {
    done.insert(part.index);
    alreadyDone += static_cast<int64_t>(plan_.SizeOf(part.index));
  }
  std::vector<uint64_t> missing;
  for (uint64_t index = 0; index < plan_.partCount; ++index) {
    if (done.count(index) == 0) missing.push_back(index);
  }
  TransferProgressReporter reporter(request_.TransferProgressRecord(), static_cast<int64_t>(plan_.totalSize),
                                    alreadyDone);
  uint32_t workers = WorkerCount(request_.ThreadNum(), missing.size());
  if (LogEnabled(LogLevel::Info)) {
    LogLine(LogLevel::Info, "download %s/%s: %llu parts of %llu bytes, %zu to fetch, %u workers",
            request_.Bucket().c_str(), request_.Key().c_str(),
            static_cast<unsigned long long>(plan_.partCount), static_cast<unsigned long long>(plan_.partSize),
            missing.size(), workers);
  }
  OssError partError;
  bool fetched = RunPartJobs(
      missing, workers, [&](uint64_t index, OssError* e) { return DownloadOnePart(index, &reporter, e); },
      &partError);
  if (!fetched) {
    if (impl_.IsDisabled()) partError = DisabledError();
    if (partError.Code() == kSourceChangedCode || partError.Code() == "NoSuchKey") {
      DiscardCheckpoint();
      DiscardTemp();
    } else if (checkpointPath_.empty()) {
      DiscardTemp();  // nothing could resume from it
    }
    return GetObjectOutcome(partError);
  }

  // Checked whatever the client's CRC switch says: every part's checksum is
  // kept anyway, so this costs one combination per part.
  if (object_.hasCrc64) {
    std::vector<DownloadCheckpoint::Part> parts = checkpoint_.parts;
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    Crc64Joiner whole;
    for (const auto& part : parts) {
      uint64_t crc = part.crc64;
      // A part recorded without a checksum (older checkpoints) is read back instead.
      if (!part.hasCrc64 && !Crc64OfFileRange(fd_.Get(), tempPath_, plan_.OffsetOf(part.index),
                                              plan_.SizeOf(part.index), &crc, &error)) {
        return GetObjectOutcome(error);
      }
      whole.Append(crc, plan_.SizeOf(part.index));
    }
    if (whole.Value() != object_.crc64) {
      DiscardCheckpoint();
      DiscardTemp();
      return GetObjectOutcome(OssError(kIntegrityErrorCode,
                                       "The CRC-64 of the downloaded data does not match the object's.",
                                       object_.requestId));
    }
  }
  if (!SyncFile(fd_.Get(), tempPath_, &error)) return GetObjectOutcome(error);
  fd_.Reset();
  if (::rename(tempPath_.c_str(), request_.DownloadFilePath().c_str()) != 0) {
    return GetObjectOutcome(FileError("rename the finished download to", request_.DownloadFilePath(), errno));
  }
  SyncDirectoryOf(request_.DownloadFilePath());
  DiscardCheckpoint();
  reporter.Finish();
  GetObjectResult result;
  result.eTag = object_.eTag;
  result.requestId = object_.requestId;
  result.contentLength = static_cast<int64_t>(object_.contentLength);
  return GetObjectOutcome(result);
}

bool DownloadRun::Resume() {
  if (checkpointPath_.empty()) return false;
  std::string text;
  if (!ReadWholeFile(checkpointPath_, &text)) return false;
  DownloadCheckpoint loaded;
  std::string why;
  if (!ParseCheckpoint(text, &loaded, &why)) {
    LogLine(LogLevel::Warn, "download checkpoint %s discarded: %s", checkpointPath_.c_str(), why.c_str());
    DiscardCheckpoint();
    return false;
  }
  bool fits = loaded.bucket == request_.Bucket() && loaded.key == request_.Key() &&
              loaded.targetPath == targetPath_ && loaded.objectSize == object_.contentLength &&
              loaded.eTag == object_.eTag && loaded.lastModified == object_.lastModified &&
              loaded.partSize == plan_.partSize;
  std::set<uint64_t> seen;
  for (const auto& part : loaded.parts) {
    if (part.index >= plan_.partCount || !seen.insert(part.index).second) fits = false;
  }
  orv::platform::FileIdentity temp;
  if (fits) {
    fits = orv::platform::QueryFileIdentity(tempPath_, &temp) == 0 && temp.isRegularFile &&
           temp.size == object_.contentLength && temp.fileId == loaded.tempFileId &&
           temp.deviceId == loaded.tempDeviceId;
  }
  if (!fits) {
    LogLine(LogLevel::Info, "download checkpoint %s no longer fits; starting over", checkpointPath_.c_str());
    DiscardCheckpoint();
    return false;
  }
  int raw = ::open(tempPath_.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) {
    DiscardCheckpoint();
    return false;
  }
  fd_ = UniqueFd(raw);
  // Finished parts are read back against their recorded CRC-64: a temporary
  // file damaged or rewritten in place since the stop would otherwise slip
  // into the target. A part that does not match is fetched again.
  std::vector<DownloadCheckpoint::Part> intact;
  for (const auto& part : loaded.parts) {
    uint64_t crc = 0;
    OssError ignored;
    if (part.hasCrc64 && (!Crc64OfFileRange(fd_.Get(), tempPath_, plan_.OffsetOf(part.index),
                                            plan_.SizeOf(part.index), &crc, &ignored) ||
                          crc != part.crc64)) {
      LogLine(LogLevel::Info, "download %s/%s: part %llu in the temporary file is damaged; fetching it again",
              request_.Bucket().c_str(), request_.Key().c_str(),
              static_cast<unsigned long long>(part.index + 1));
      continue;
    }
    intact.push_back(part);
  }
  loaded.parts = std::move(intact);
  checkpoint_ = std::move(loaded);
  return true;
}

bool DownloadRun::StartOver(OssError* error) {
  fd_.Reset();
  int raw = ::open(tempPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (raw < 0) {
    *error = FileError("create", tempPath_, errno);
    return false;
  }
  fd_ = UniqueFd(raw);
  if (::ftruncate(fd_.Get(), static_cast<off_t>(object_.contentLength)) != 0) {
    *error = FileError("size", tempPath_, errno);
    DiscardTemp();
    return false;
  }
  orv::platform::FileIdentity temp;
  int failure = orv::platform::QueryFileIdentity(tempPath_, &temp);
  if (failure != 0) {
    *error = FileError("inspect", tempPath_, failure);
    DiscardTemp();
    return false;
  }
  checkpoint_ = DownloadCheckpoint();
  checkpoint_.bucket = request_.Bucket();
  checkpoint_.key = request_.Key();
  checkpoint_.targetPath = targetPath_;
  checkpoint_.objectSize = object_.contentLength;
  checkpoint_.eTag = object_.eTag;
  checkpoint_.lastModified = object_.lastModified;
  checkpoint_.partSize = plan_.partSize;
  checkpoint_.tempFileId = temp.fileId;
  checkpoint_.tempDeviceId = temp.deviceId;
  if (!SaveCheckpoint(error)) {
    DiscardTemp();
    return false;
  }
  return true;
}

bool DownloadRun::DownloadOnePart(uint64_t index, TransferProgressReporter* reporter, OssError* error) {
  const uint64_t offset = plan_.OffsetOf(index);
  const uint64_t size = plan_.SizeOf(index);
  FileRangeSink sink(fd_.Get(), tempPath_, offset, size, BodyDigest::kCrc64);
  PartProgress observer(reporter);
  ByteRange range = ByteRange::Of(offset, offset + size - 1);
  auto attempt = WithRetries<GetObjectResult>(
      impl_,
      [&] {
        sink.Restart();
        auto got =
            GetObjectAttempt(impl_, request_.Bucket(), request_.Key(), range, &sink, &observer, object_.eTag);
        if (got.ok && sink.Written() != size) {
          return Attempt<GetObjectResult>::Failed(
              OssError(kIntegrityErrorCode,
                       "A ranged download ended after " + std::to_string(sink.Written()) + " of " +
                           std::to_string(size) + " bytes.",
                       got.value.requestId),
              true);
        }
        return got;
      },
      [&] { observer.NewAttempt(); });
  if (!attempt.ok) {
    *error = attempt.error;
    return false;
  }
  // Start writing the part back now, so that the final sync before the
  // rename finds little left to do.
  ::sync_file_range(fd_.Get(), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  DownloadCheckpoint::Part part{index, sink.Crc64(), true};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checkpoint_.parts.push_back(part);
  }
  return log_.Append(part, error);
}

// The whole checkpoint, before the workers start.
bool DownloadRun::SaveCheckpoint(OssError* error) {
  return checkpointPath_.empty() || log_.Start(checkpointPath_, SerializeCheckpoint(checkpoint_), error);
}

}  // namespace

GetObjectOutcome RunResumableDownload(const OssClient& client, const DownloadObjectRequest& request) {
  DownloadRun run(client, request);
  return run.Run();
}

}  // namespace OSS
}  // namespace AlibabaCloud
