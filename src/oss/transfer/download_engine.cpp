#include "oss/transfer/download_engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "oss/OssClientImpl.h"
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
#include "oss/transfer/run_steps.h"
#include "oss/transfer/send_turns.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

std::string DownloadTempPath(const std::string& target) { return target + ".orvtmp"; }

namespace {

using orv::platform::CreateMode;
using orv::platform::IoErrorKind;
using orv::platform::IoStatus;

class DownloadRun {
 public:
  DownloadRun(OssClientImpl& client, const DownloadObjectRequest& request)
      : impl_(client), files_(impl_.Files()), request_(request) {}

  GetObjectOutcome Run();
  // After an exception out of Run, a fault of the moment, not of the data:
  // the temporary file and its checkpoint stay for the next run when that
  // checkpoint records a finished part (every record was checked as it was
  // written, and a part cut off is not recorded); otherwise both go. Never
  // throws.
  void AfterException() noexcept;

 private:
  // Once every part is here: the whole object's CRC-64 checked, the
  // temporary file synced and renamed onto the target.
  GetObjectOutcome Finish();
  // Ends the run with error, leaving what LeftoverOf says.
  GetObjectOutcome Unfinished(const OssError& error, bool knownBad);
  bool Resume();
  bool StartOver(OssError* error);
  bool DownloadOnePart(uint64_t index, TransferProgressReporter* reporter, OssError* error);
  bool SaveCheckpoint(OssError* error);
  // How long before a part's body ends the next part is asked for: a round
  // trip where parts overlap, except under a speed limit, where parts last
  // long and two of them arriving at once would go past it.
  int64_t NextPartLeadUs() const {
    const auto& limiter = impl_.Configuration().recvRateLimiter;
    if (workers_ <= receiving_ || (limiter != nullptr && limiter->Rate() > 0)) return 0;
    return impl_.RoundTripUs();
  }
  void DiscardCheckpoint() {
    log_.Close();
    if (!checkpointPath_.empty()) RemoveFileQuietly(files_, checkpointPath_);
  }
  void DiscardTemp() {
    temp_.reset();
    RemoveFileQuietly(files_, tempPath_);
  }

  OssClientImpl& impl_;
  orv::platform::FileService& files_;
  const DownloadObjectRequest& request_;
  std::string targetPath_;
  std::string tempPath_;
  std::string checkpointPath_;
  ObjectMetadata object_;
  PartPlan plan_;
  std::unique_ptr<orv::platform::WritableFile> temp_;
  std::mutex mutex_;  // guards checkpoint_
  DownloadCheckpoint checkpoint_;
  // One part at a time writes temp_ (see FileRangeSink); a lone worker
  // needs no turn, as nothing contends with it.
  std::mutex writeTurn_;
  bool takeTurns_ = false;
  CheckpointLog log_;
  std::unique_ptr<SendTurns> turns_;  // one per thread asked for
  uint32_t receiving_ = 0;            // parts that may arrive at once
  uint32_t workers_ = 0;              // more where each asks for the next before its part ends
};

GetObjectOutcome DownloadRun::Run() {
  OssError error;
  if (!CheckRunCanStart(impl_, request_.Bucket(), request_.Key(), &error) ||
      !CheckTargetFolder(files_, request_.DownloadFilePath(), &error) ||
      !CheckPartSize(request_.PartSize(), &error)) {
    return GetObjectOutcome(error);
  }
  targetPath_ = files_.AbsolutePath(request_.DownloadFilePath());
  tempPath_ = DownloadTempPath(request_.DownloadFilePath());
  if (!PrepareCheckpointPath(files_, request_.CheckpointDir(), "download", request_.Bucket(), request_.Key(),
                             targetPath_, &checkpointPath_, &error)) {
    return GetObjectOutcome(error);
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

  std::vector<DonePart> done;
  for (const auto& part : checkpoint_.parts) done.push_back(DonePart{part.index, plan_.SizeOf(part.index)});
  const PartsAhead ahead = PlanPartsAhead(plan_, done, request_.ThreadNum(), impl_.RoundTripUs());
  TransferProgressReporter reporter(request_.TransferProgressRecord(), static_cast<int64_t>(plan_.totalSize),
                                    ahead.alreadyDone);
  // On a long link the next part is asked for shortly before one ends.
  receiving_ = ahead.atOnce;
  workers_ = ahead.workers;
  turns_.reset(new SendTurns(receiving_, impl_.Gate()));
  takeTurns_ = workers_ > 1;
  LogPartsAhead(RunWords{"download", "to fetch", "at once"}, request_.Bucket(), request_.Key(), plan_, ahead);
  OssError partError;
  const bool fetched = RunPartJobs(
      ahead.missing, workers_,
      [&](uint64_t index, OssError* e) { return DownloadOnePart(index, &reporter, e); }, &partError);
  if (!fetched) {
    if (impl_.IsDisabled()) partError = DisabledError();
    // With no part finished there is nothing to resume from, and the file,
    // sized to what the service claims, may be huge (if sparse).
    return Unfinished(partError, partError.Code() == kSourceChangedCode || partError.Code() == "NoSuchKey" ||
                                     checkpoint_.parts.empty());
  }
  GetObjectOutcome finished = Finish();
  if (finished.isSuccess()) reporter.Finish();
  return finished;
}

GetObjectOutcome DownloadRun::Finish() {
  // Checked whatever the client's CRC switch says: every part's checksum is
  // kept anyway, so this costs one combination per part.
  if (object_.hasCrc64) {
    std::vector<DownloadCheckpoint::Part> parts = checkpoint_.parts;
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    Crc64Joiner whole;
    // Every part here carries its CRC-64: resumed ones without were fetched again.
    for (const auto& part : parts) whole.Append(part.crc64, plan_.SizeOf(part.index));
    if (whole.Value() != object_.crc64) {
      return Unfinished(
          OssError(kIntegrityErrorCode, "The CRC-64 of the downloaded data does not match the object's.",
                   object_.requestId),
          true);
    }
  }
  // The temporary file and its checkpoint stay when the sync or the rename
  // fails: a rerun finds every part done and only finishes.
  IoStatus status = temp_->Sync();
  if (!status.ok()) return GetObjectOutcome(FileError("sync", tempPath_, status));
  temp_.reset();
  status = files_.RenameReplacing(tempPath_, request_.DownloadFilePath());
  if (!status.ok()) {
    return GetObjectOutcome(
        FileError("rename the finished download to", request_.DownloadFilePath(), status));
  }
  DiscardCheckpoint();
  GetObjectResult result;
  result.eTag = object_.eTag;
  result.requestId = object_.requestId;
  result.contentLength = static_cast<int64_t>(object_.contentLength);
  return GetObjectOutcome(result);
}

GetObjectOutcome DownloadRun::Unfinished(const OssError& error, bool knownBad) {
  if (LeftoverOf(!checkpointPath_.empty(), knownBad) == Leftover::kDrop) {
    DiscardCheckpoint();
    DiscardTemp();
  }
  return GetObjectOutcome(error);
}

bool DownloadRun::Resume() {
  if (checkpointPath_.empty()) return false;
  std::string text;
  if (!ReadWholeFile(files_, checkpointPath_, &text)) return false;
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
  // The identity checked is that of the file opened (never through a link),
  // not of whatever the path names a moment later.
  std::unique_ptr<orv::platform::WritableFile> opened;
  orv::platform::FileIdentity temp;
  if (fits) {
    fits = files_.OpenForWriting(tempPath_, CreateMode::kOpenExisting, &opened).ok() &&
           opened->Identity(&temp).ok() && temp.isRegularFile && !temp.ownedByOtherUser &&
           temp.size == object_.contentLength && temp.fileId == loaded.tempFileId &&
           temp.deviceId == loaded.tempDeviceId;
  }
  if (!fits) {
    LogLine(LogLevel::Info, "download checkpoint %s no longer fits; starting over", checkpointPath_.c_str());
    DiscardCheckpoint();
    return false;
  }
  temp_ = std::move(opened);
  // Finished parts are read back against their recorded CRC-64: a temporary
  // file damaged or rewritten in place since the stop would otherwise slip
  // into the target. A part that does not match is fetched again, and so is
  // one recorded without a CRC-64: every record written carries one, and
  // the seals are digests anyone can recompute, so such a record was made
  // by someone else and proves nothing about the file.
  std::vector<DownloadCheckpoint::Part> intact;
  for (const auto& part : loaded.parts) {
    FileRangeDigest read;
    OssError ignored;
    if (!part.hasCrc64 ||
        !DigestOfFileRange(*temp_, tempPath_, plan_.OffsetOf(part.index), plan_.SizeOf(part.index),
                           RangeDigests::kCrc64, &read, &ignored) ||
        read.crc64 != part.crc64) {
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
  temp_.reset();
  // Whatever is at the temporary path (a stale file, or a link planted
  // there) goes, and the new file is created exclusively: writing never
  // reaches through a link into another file.
  IoStatus status = files_.Remove(tempPath_);
  if (status.ok()) status = files_.OpenForWriting(tempPath_, CreateMode::kExclusive, &temp_);
  if (!status.ok()) {
    *error = FileError("create", tempPath_, status);
    return false;
  }
  status = temp_->Resize(object_.contentLength);
  if (!status.ok()) {
    *error = FileError("size", tempPath_, status);
    DiscardTemp();
    return false;
  }
  orv::platform::FileIdentity temp;
  status = temp_->Identity(&temp);
  if (!status.ok()) {
    *error = FileError("inspect", tempPath_, status);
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
  FileRangeSink sink(temp_.get(), tempPath_, offset, size, BodyDigest::kCrc64,
                     takeTurns_ ? &writeTurn_ : nullptr);
  PartProgress observer(reporter);
  ByteRange range = ByteRange::Of(offset, offset + size - 1);
  auto attempt = WithRetries<GetObjectResult>(
      impl_,
      [&] {
        sink.Restart();
        SendTurn turn(turns_.get());
        if (!turn.Held()) return Attempt<GetObjectResult>::Failed(DisabledError(), false);
        GiveTurnBeforeEnd receivingObserver(&observer, &turn, size, NextPartLeadUs());
        auto got = GetObjectAttempt(impl_, request_.Bucket(), request_.Key(), range, &sink,
                                    &receivingObserver, object_.eTag, object_.contentLength);
        std::string why;
        if (got.ok && !sink.Finish(&why)) {
          return Attempt<GetObjectResult>::Failed(OssError(kFileErrorCode, why, got.value.requestId), false);
        }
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
  temp_->HintWriteBack(offset, size);
  DownloadCheckpoint::Part part{index, sink.Crc64(), true};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checkpoint_.parts.push_back(part);
  }
  return log_.Append(part, error);
}

// The whole checkpoint, before the workers start.
bool DownloadRun::SaveCheckpoint(OssError* error) {
  return checkpointPath_.empty() ||
         log_.Start(files_, checkpointPath_, SerializeCheckpoint(checkpoint_), error);
}

void DownloadRun::AfterException() noexcept {
  try {
    if (temp_ == nullptr) return;  // none opened, or already renamed onto the target
    bool nothingDone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nothingDone = checkpoint_.parts.empty();
    }
    if (LeftoverOf(log_.Started(), nothingDone) == Leftover::kKeep) return;
    DiscardCheckpoint();
    DiscardTemp();
  } catch (...) {
    // Out of memory while tidying up: what stays is what a crash leaves.
  }
}

}  // namespace

GetObjectOutcome RunResumableDownload(OssClientImpl& client, const DownloadObjectRequest& request) {
  DownloadRun run(client, request);
  return RunThenTidy(run);
}

}  // namespace OSS
}  // namespace AlibabaCloud
