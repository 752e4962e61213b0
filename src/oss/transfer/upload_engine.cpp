#include "oss/transfer/upload_engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "oss/OssClientImpl.h"
#include "oss/log.h"
#include "oss/model/client_errors.h"
#include "oss/model/content_type.h"
#include "oss/object_calls.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/checkpoint_log.h"
#include "oss/transfer/local_file.h"
#include "oss/transfer/part_plan.h"
#include "oss/transfer/part_workers.h"
#include "oss/transfer/progress.h"
#include "oss/transfer/run_steps.h"
#include "oss/transfer/send_turns.h"
#include "oss/transfer/upload_steps.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

class UploadRun {
 public:
  UploadRun(OssClientImpl& client, const UploadObjectRequest& request)
      : impl_(client), files_(impl_.Files()), request_(request) {}

  PutObjectOutcome Run();
  // After an exception out of Run, a fault of the moment, not of the data:
  // an upload its checkpoint names stays for the next run to resume, as a
  // crash would leave it; one that nothing could resume is aborted. Never
  // throws.
  void AfterException() noexcept;

 private:
  // What the service holds of the upload when a run ends without the
  // object: parts a checkpoint may resume, an upload that can never be
  // completed (aborted then), or none at all.
  enum class UploadState { kResumable, kLost, kGone };

  PutObjectOutcome SinglePut();
  // Resumes the upload a checkpoint names, or initiates one, with the
  // checkpoint written for it.
  bool TakeUploadUp(OssError* error);
  // Once every part is sent: the file checked again, the upload completed.
  PutObjectOutcome Complete();
  // Ends the run with error, leaving what LeftoverOf says.
  PutObjectOutcome Unfinished(const OssError& error, UploadState state);
  // Loads a checkpoint that fits this file and an upload that still exists;
  // false means start over (any stale checkpoint is gone by then). A hard
  // failure (e.g. the service cannot be reached) sets *error.
  bool Resume(OssError* error, bool* hardFailure);
  void KeepPartsThatMatchTheFile(UploadCheckpoint* loaded);
  void AdoptPartsTheServiceKept(const std::vector<ListedPart>& listed, UploadCheckpoint* loaded);
  bool SaveCheckpoint(OssError* error);  // the whole checkpoint, before the workers start
  void DiscardCheckpoint();
  void AbortQuietly(const std::string& uploadId);
  bool UploadOnePart(uint64_t index, TransferProgressReporter* reporter, OssError* error);
  bool ValidateRecordedParts(const UploadCheckpoint& checkpoint) const;
  UploadTarget Target() const { return UploadTarget{impl_, request_.Bucket(), request_.Key()}; }
  SourceRange RangeOf(uint64_t index) const {
    return SourceRange{file_.get(), request_.FilePath(), plan_.OffsetOf(index), plan_.SizeOf(index)};
  }

  OssClientImpl& impl_;
  orv::platform::FileService& files_;
  const UploadObjectRequest& request_;
  std::unique_ptr<orv::platform::ReadableFile> file_;
  orv::platform::FileIdentity identity_;
  std::string absolutePath_;
  std::string contentType_;
  PartPlan plan_;
  std::string checkpointPath_;  // empty without a checkpoint folder
  std::mutex mutex_;            // guards checkpoint_
  UploadCheckpoint checkpoint_;
  CheckpointLog log_;
  std::unique_ptr<SendTurns> turns_;  // one per thread asked for
};

PutObjectOutcome UploadRun::Run() {
  OssError error;
  if (!CheckRunCanStart(impl_, request_.Bucket(), request_.Key(), &error) ||
      !OpenSourceFile(files_, request_.FilePath(), &file_, &identity_, &error)) {
    return PutObjectOutcome(error);
  }
  absolutePath_ = files_.AbsolutePath(request_.FilePath());
  contentType_ = ContentTypeForPath(request_.FilePath());
  if (!CheckPartSize(request_.PartSize(), &error) ||
      !PrepareCheckpointPath(files_, request_.CheckpointDir(), "upload", request_.Bucket(), request_.Key(),
                             absolutePath_, &checkpointPath_, &error)) {
    return PutObjectOutcome(error);
  }
  if (identity_.size < request_.PartSize()) return SinglePut();
  std::string why;
  if (!PlanParts(identity_.size, request_.PartSize(), true, &plan_, &why)) {
    return PutObjectOutcome(OssError(kInvalidArgumentCode, why));
  }
  if (!TakeUploadUp(&error)) return PutObjectOutcome(error);

  std::vector<DonePart> done;
  for (const auto& part : checkpoint_.parts) done.push_back(DonePart{part.number - 1, part.size});
  const PartsAhead ahead = PlanPartsAhead(plan_, done, request_.ThreadNum(), impl_.RoundTripUs());
  TransferProgressReporter reporter(request_.TransferProgressRecord(), static_cast<int64_t>(identity_.size),
                                    ahead.alreadyDone);
  turns_.reset(new SendTurns(ahead.atOnce, impl_.Gate()));
  LogPartsAhead(RunWords{"upload", "to send", "sending at once"}, request_.Bucket(), request_.Key(), plan_,
                ahead);
  OssError partError;
  const bool sent = RunPartJobs(
      ahead.missing, ahead.workers,
      [&](uint64_t index, OssError* e) { return UploadOnePart(index, &reporter, e); }, &partError);
  if (!sent) {
    if (impl_.IsDisabled()) return Unfinished(DisabledError(), UploadState::kResumable);
    return Unfinished(partError,
                      partError.Code() == "NoSuchUpload" ? UploadState::kGone : UploadState::kResumable);
  }
  PutObjectOutcome complete = Complete();
  if (complete.isSuccess()) reporter.Finish();
  return complete;
}

bool UploadRun::TakeUploadUp(OssError* error) {
  bool hardFailure = false;
  if (Resume(error, &hardFailure)) {
    // Written afresh, so the records of this run follow a document of its own.
    return SaveCheckpoint(error);
  }
  if (hardFailure) return false;
  auto initiated = WithRetries<std::string>(
      impl_, [&] { return InitiateAttempt(impl_, request_.Bucket(), request_.Key(), contentType_); });
  if (!initiated.ok) {
    *error = initiated.error;
    return false;
  }
  checkpoint_ = UploadCheckpoint();
  checkpoint_.bucket = request_.Bucket();
  checkpoint_.key = request_.Key();
  checkpoint_.filePath = absolutePath_;
  checkpoint_.file = identity_;
  checkpoint_.uploadId = initiated.value;
  checkpoint_.partSize = plan_.partSize;
  if (!SaveCheckpoint(error)) {
    AbortQuietly(checkpoint_.uploadId);
    return false;
  }
  return true;
}

PutObjectOutcome UploadRun::Complete() {
  // A file rewritten while it was read would give an object that matches
  // neither version.
  orv::platform::FileIdentity now;
  if (!files_.QueryIdentity(request_.FilePath(), true, &now).ok() || !now.SameFileAndContent(identity_)) {
    return Unfinished(
        OssError(kSourceChangedCode, "The local file " + request_.FilePath() + " changed during the upload."),
        UploadState::kLost);
  }
  // The workers are done, so the parts' records need no lock any more.
  CompleteFailure failure;
  PutObjectOutcome complete = CompleteFromParts(
      Target(), checkpoint_.uploadId, &checkpoint_.parts,
      [&](uint64_t number) { return plan_.OffsetOf(number - 1); }, *file_, request_.FilePath(), &failure);
  if (complete.isSuccess()) {
    DiscardCheckpoint();
    return complete;
  }
  if (failure == CompleteFailure::kRequest) {
    if (impl_.IsDisabled()) return Unfinished(DisabledError(), UploadState::kResumable);
    return Unfinished(complete.error(),
                      UploadIsLost(complete.error()) ? UploadState::kLost : UploadState::kResumable);
  }
  if (failure == CompleteFailure::kMismatch) DiscardCheckpoint();
  return complete;
}

PutObjectOutcome UploadRun::Unfinished(const OssError& error, UploadState state) {
  if (LeftoverOf(!checkpointPath_.empty(), state != UploadState::kResumable) == Leftover::kDrop) {
    if (state != UploadState::kGone) AbortQuietly(checkpoint_.uploadId);
    DiscardCheckpoint();
  }
  return PutObjectOutcome(error);
}

PutObjectOutcome UploadRun::SinglePut() {
  TransferProgressReporter reporter(request_.TransferProgressRecord(), static_cast<int64_t>(identity_.size),
                                    0);
  auto attempt = PutRange(Target(), contentType_,
                          SourceRange{file_.get(), request_.FilePath(), 0, identity_.size}, &reporter);
  if (!attempt.ok) return PutObjectOutcome(attempt.error);
  orv::platform::FileIdentity now;
  if (!files_.QueryIdentity(request_.FilePath(), true, &now).ok() || !now.SameFileAndContent(identity_)) {
    // What was sent may mix the old and the new content: do not leave it.
    static_cast<void>(DeleteAttempt(impl_, request_.Bucket(), request_.Key()));
    return PutObjectOutcome(OssError(
        kSourceChangedCode, "The local file " + request_.FilePath() + " changed during the upload."));
  }
  // A checkpoint of an earlier, larger version of the file is of no use now.
  if (!checkpointPath_.empty()) RemoveFileQuietly(files_, checkpointPath_);
  reporter.Finish();
  return PutObjectOutcome(attempt.value);
}

bool UploadRun::ValidateRecordedParts(const UploadCheckpoint& checkpoint) const {
  std::set<uint64_t> seen;
  for (const auto& part : checkpoint.parts) {
    if (part.number < 1 || part.number > plan_.partCount) return false;
    if (!seen.insert(part.number).second) return false;
    if (part.size != plan_.SizeOf(part.number - 1) || part.eTag.empty()) return false;
  }
  return true;
}

bool UploadRun::Resume(OssError* error, bool* hardFailure) {
  *hardFailure = false;
  if (checkpointPath_.empty()) return false;
  UploadCheckpoint loaded;
  if (!LoadUploadCheckpoint(files_, checkpointPath_, &loaded)) return false;
  bool sameTarget =
      loaded.bucket == request_.Bucket() && loaded.key == request_.Key() && loaded.filePath == absolutePath_;
  bool fits = sameTarget && !loaded.live && loaded.file.SameFileAndContent(identity_) &&
              loaded.partSize == plan_.partSize && ValidateRecordedParts(loaded);
  if (!fits) {
    LogLine(LogLevel::Info, "upload checkpoint %s no longer fits the file; starting over",
            checkpointPath_.c_str());
    if (sameTarget) AbortQuietly(loaded.uploadId);
    DiscardCheckpoint();
    return false;
  }
  std::vector<ListedPart> listed;
  if (!ListKeptParts(Target(), loaded.uploadId, &listed, hardFailure, error)) {
    if (!*hardFailure) DiscardCheckpoint();
    return false;
  }
  uint64_t missing = 0;
  if (!RecordedPartsAreListed(listed, loaded.parts, &missing)) {
    LogLine(LogLevel::Info, "upload %s/%s: recorded part %llu is not on the service; starting over",
            request_.Bucket().c_str(), request_.Key().c_str(), static_cast<unsigned long long>(missing));
    AbortQuietly(loaded.uploadId);
    DiscardCheckpoint();
    return false;
  }
  KeepPartsThatMatchTheFile(&loaded);
  AdoptPartsTheServiceKept(listed, &loaded);
  checkpoint_ = std::move(loaded);
  return true;
}

// A file rewritten in place with its size and modification time put back
// passes the identity check, and parts sent from its old bytes would make an
// object that matches neither version. Each recorded part is read back
// against the CRC-64 it was sent with (or, recorded without one, its ETag,
// the MD5 of its bytes); a part that differs is sent again, which replaces
// the stored part of that number.
void UploadRun::KeepPartsThatMatchTheFile(UploadCheckpoint* loaded) {
  std::vector<UploadCheckpoint::Part> intact;
  for (const auto& part : loaded->parts) {
    if (!PartMatchesFile(RangeOf(part.number - 1), part)) {
      LogLine(LogLevel::Info, "upload %s/%s: part %llu no longer matches the local file; sending it again",
              request_.Bucket().c_str(), request_.Key().c_str(),
              static_cast<unsigned long long>(part.number));
      continue;
    }
    intact.push_back(part);
  }
  loaded->parts = std::move(intact);
}

// A stop or a crash can land after the service stored a part but before its
// answer arrived: the part is listed but not recorded. A part's ETag is the
// MD5 of its bytes, so one read of that local range tells whether it can be
// kept instead of sent again. Anything that does not match is simply sent.
void UploadRun::AdoptPartsTheServiceKept(const std::vector<ListedPart>& listed, UploadCheckpoint* loaded) {
  std::set<uint64_t> recorded;
  for (const auto& part : loaded->parts) recorded.insert(part.number);
  for (const ListedPart& candidate : listed) {
    const uint64_t number = static_cast<uint64_t>(candidate.partNumber);
    if (number == 0 || number > plan_.partCount || !recorded.insert(number).second) continue;
    UploadCheckpoint::Part part;
    if (!AdoptListedPart(candidate, RangeOf(number - 1), &part)) continue;
    loaded->parts.push_back(part);
    LogLine(LogLevel::Info, "upload %s/%s: part %llu was stored before the last run ended; kept",
            request_.Bucket().c_str(), request_.Key().c_str(), static_cast<unsigned long long>(number));
  }
}

bool UploadRun::UploadOnePart(uint64_t index, TransferProgressReporter* reporter, OssError* error) {
  UploadCheckpoint::Part part;
  if (!SendPart(Target(), checkpoint_.uploadId, index + 1, RangeOf(index), reporter, &part, error, turns_.get()))
    return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checkpoint_.parts.push_back(part);
  }
  return log_.Append(part, error);
}

bool UploadRun::SaveCheckpoint(OssError* error) {
  return checkpointPath_.empty() ||
         log_.Start(files_, checkpointPath_, SerializeCheckpoint(checkpoint_), error);
}

void UploadRun::DiscardCheckpoint() {
  log_.Close();
  if (!checkpointPath_.empty()) RemoveFileQuietly(files_, checkpointPath_);
}

void UploadRun::AbortQuietly(const std::string& uploadId) {
  AbortUploadQuietly(Target(), uploadId, !checkpointPath_.empty());
}

void UploadRun::AfterException() noexcept {
  try {
    // Before this run took an upload up (its own or a checkpoint's) there
    // is nothing of its own to tidy, and a checkpoint it did not read stays.
    const std::string uploadId = checkpoint_.uploadId;
    if (uploadId.empty()) return;
    if (LeftoverOf(log_.Started(), false) == Leftover::kKeep) return;
    if (impl_.IsDisabled()) {
      static_cast<void>(AbortAfterStopAttempt(impl_, request_.Bucket(), request_.Key(), uploadId));
    } else {
      static_cast<void>(AbortAttempt(impl_, request_.Bucket(), request_.Key(), uploadId));
    }
    DiscardCheckpoint();
  } catch (...) {
    // Out of memory while tidying up: what stays is what a crash leaves.
  }
}

}  // namespace

PutObjectOutcome RunResumableUpload(OssClientImpl& client, const UploadObjectRequest& request) {
  UploadRun run(client, request);
  return RunThenTidy(run);
}

}  // namespace OSS
}  // namespace AlibabaCloud
