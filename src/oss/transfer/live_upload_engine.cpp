#include "oss/transfer/live_upload_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "oss/OssClientImpl.h"
#include "oss/log.h"
#include "oss/model/client_errors.h"
#include "oss/model/content_type.h"
#include "oss/model/xml_bodies.h"
#include "oss/object_calls.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/checkpoint_log.h"
#include "oss/transfer/local_file.h"
#include "oss/transfer/part_plan.h"
#include "oss/transfer/part_workers.h"
#include "oss/transfer/progress.h"
#include "oss/transfer/run_steps.h"
#include "oss/transfer/upload_steps.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

using Clock = std::chrono::steady_clock;

// A stop is a disabled client, which wakes no condition variable of ours:
// every wait of the run is cut into slices this short.
constexpr std::chrono::milliseconds kWaitSlice(20);

// One part of the layout, from the moment it is handed to the workers.
struct LivePart {
  enum class State { kUnsent, kQueued, kSending, kSent };
  State state = State::kUnsent;
  // Sent from bytes read before the file was complete: read back at the end.
  bool readBeforeFinish = true;
  UploadCheckpoint::Part record;  // when kSent
};

class LiveRun {
 public:
  LiveRun(OssClientImpl& client, const LiveUploadRequest& request, LiveUploadControl& control)
      : impl_(client), files_(impl_.Files()), request_(request), control_(control) {}

  PutObjectOutcome Run();
  // Aborts the upload (with the client disabled, one try) and removes the
  // checkpoint; for an abandon that ended the run in one of its requests.
  PutObjectOutcome Abandon();
  // After an exception out of Run, a fault of the moment, not of the data:
  // an upload its checkpoint names stays for the next run to resume, as a
  // crash would leave it; one that nothing could resume is aborted. Never
  // throws.
  void TidyAfterException() noexcept;
  LiveUploadStats Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }

 private:
  PutObjectOutcome Follow();
  PutObjectOutcome Finish();
  PutObjectOutcome SinglePut();
  PutObjectOutcome AbandonBeforeStart();
  PutObjectOutcome Stopped();
  PutObjectOutcome PartFailed(const OssError& error);
  // The upload can never be completed: abort it, drop the checkpoint.
  PutObjectOutcome GiveUp(const OssError& error);
  // Something to end the run, checked between its steps; true with *outcome set.
  bool Interrupted(PutObjectOutcome* outcome);

  bool Resume(OssError* error, bool* hardFailure);
  bool KeepRecordedPart(const UploadCheckpoint::Part& part, uint64_t fileSize) const;
  // Reads the file's size (and checks it is still the file at the path).
  bool Observe(OssError* error);
  // Hands the parts that are ready to the workers; all that remain once finishing.
  bool HandOut(bool finishing, OssError* error);
  bool Initiate(OssError* error);
  uint64_t MarginFor(uint64_t index) const;
  void StartWorkers();

  bool PartJob(uint64_t index, OssError* error);
  bool SendIndex(uint64_t index, uint64_t size, bool counted, UploadCheckpoint::Part* sent, OssError* error);

  bool SaveCheckpoint(OssError* error);
  void DiscardCheckpoint();
  // Aborts uploadId_ with the pool ended first; with parts in flight the
  // client is disabled to end them, and the abort gets one try of deadlineMs.
  bool AbortNow(int64_t deadlineMs);
  UploadTarget Target() const { return UploadTarget{impl_, request_.Bucket(), request_.Key()}; }
  SourceRange RangeOf(uint64_t index, uint64_t size) const {
    return SourceRange{file_.get(), request_.FilePath(), layout_.OffsetOf(index), size};
  }
  std::string Described() const { return request_.Bucket() + "/" + request_.Key(); }

  OssClientImpl& impl_;
  orv::platform::FileService& files_;
  const LiveUploadRequest& request_;
  LiveUploadControl& control_;
  std::unique_ptr<orv::platform::ReadableFile> file_;
  orv::platform::FileIdentity identity_;  // at open; then as last seen
  std::string absolutePath_;
  std::string contentType_;
  GrowingPartLayout layout_;
  std::string checkpointPath_;  // empty without a checkpoint folder
  std::string uploadId_;        // empty until the first part is ready; constant after
  uint64_t handedOut_ = 0;      // parts below this index are queued, sent or recorded
  std::unique_ptr<TransferProgressReporter> reporter_;
  CheckpointLog log_;

  mutable std::mutex mutex_;
  std::vector<LivePart> parts_;  // guarded by mutex_; by index
  bool finishing_ = false;       // guarded by mutex_
  uint64_t finalSize_ = 0;       // guarded by mutex_; set with finishing_
  LiveUploadStats stats_;        // guarded by mutex_

  // Last, so that it goes first: its workers use everything above.
  std::unique_ptr<PartWorkerPool> pool_;
};

PutObjectOutcome LiveRun::Run() {
  OssError error;
  if (impl_.IsDisabled()) return PutObjectOutcome(DisabledError());
  if (!CheckObjectName(request_.Bucket(), request_.Key(), &error)) return PutObjectOutcome(error);
  std::string why;
  if (!GrowingPartLayout::Make(request_.PartSize(), &layout_, &why)) {
    return PutObjectOutcome(OssError(kInvalidArgumentCode, why));
  }
  if (!OpenSourceFile(files_, request_.FilePath(), &file_, &identity_, &error))
    return PutObjectOutcome(error);
  absolutePath_ = files_.AbsolutePath(request_.FilePath());
  contentType_ = ContentTypeForPath(request_.FilePath());
  if (!request_.CheckpointDir().empty()) {
    if (!EnsureDirectory(files_, request_.CheckpointDir(), &error)) return PutObjectOutcome(error);
    checkpointPath_ = CheckpointPathFor(request_.CheckpointDir(), "live-upload", request_.Bucket(),
                                        request_.Key(), absolutePath_);
  }
  if (control_.AbandonRequested()) return AbandonBeforeStart();

  bool hardFailure = false;
  if (!Resume(&error, &hardFailure) && hardFailure) return PutObjectOutcome(error);
  int64_t alreadyDone = 0;
  size_t alreadySent = 0;
  for (const LivePart& part : parts_) {
    if (part.state != LivePart::State::kSent) continue;
    alreadyDone += static_cast<int64_t>(part.record.size);
    ++alreadySent;
  }
  reporter_ = std::make_unique<TransferProgressReporter>(request_.TransferProgressRecord(),
                                                         static_cast<int64_t>(identity_.size), alreadyDone);
  if (LogEnabled(LogLevel::Info)) {
    LogLine(LogLevel::Info, "live upload %s: parts of %llu bytes, %llu already sent", Described().c_str(),
            static_cast<unsigned long long>(layout_.BasePartSize()),
            static_cast<unsigned long long>(alreadySent));
  }
  PutObjectOutcome outcome = Follow();
  pool_.reset();
  return outcome;
}

bool LiveRun::Interrupted(PutObjectOutcome* outcome) {
  OssError error;
  if (control_.AbandonRequested()) {
    *outcome = Abandon();
  } else if (impl_.IsDisabled()) {
    *outcome = Stopped();
  } else if (pool_ != nullptr && pool_->Failed(&error)) {
    // A job that threw (a host's progress handler, a thread that could not
    // start) ends the run as the exception, on this thread.
    if (std::exception_ptr thrown = pool_->Thrown()) std::rethrow_exception(thrown);
    *outcome = PartFailed(error);
  } else {
    return false;
  }
  return true;
}

PutObjectOutcome LiveRun::Follow() {
  const auto poll = std::chrono::milliseconds(std::max<int64_t>(request_.PollIntervalMs(), 1));
  for (;;) {
    PutObjectOutcome outcome;
    if (Interrupted(&outcome)) return outcome;
    // Asked before the size is read: a size read after the host said the
    // file is complete is its final size.
    const bool finishing = control_.FinishRequested();
    OssError error;
    if (!Observe(&error)) return GiveUp(error);
    if (finishing) return Finish();
    if (!HandOut(false, &error)) return impl_.IsDisabled() ? Stopped() : GiveUp(error);
    const auto next = Clock::now() + poll;
    while (Clock::now() < next && !control_.FinishRequested()) {
      if (Interrupted(&outcome)) return outcome;
      control_.WaitForRequest(
          std::min(kWaitSlice, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) +
                                   std::chrono::milliseconds(1)));
    }
  }
}

bool LiveRun::Observe(OssError* error) {
  orv::platform::FileIdentity now;
  orv::platform::IoStatus status = file_->Identity(&now);
  if (!status.ok()) {
    *error = FileError("inspect", request_.FilePath(), status);
    return false;
  }
  if (now.size < identity_.size) {
    *error =
        OssError(kSourceChangedCode, "The local file " + request_.FilePath() + " got shorter (" +
                                         std::to_string(identity_.size) + " to " + std::to_string(now.size) +
                                         " bytes) while it was uploaded live.");
    return false;
  }
  orv::platform::FileIdentity atPath;
  if (!files_.QueryIdentity(request_.FilePath(), true, &atPath).ok() || atPath.fileId != now.fileId ||
      atPath.deviceId != now.deviceId) {
    *error = OssError(kSourceChangedCode, "The local file " + request_.FilePath() +
                                              " was replaced or removed while it was uploaded live.");
    return false;
  }
  identity_ = now;
  reporter_->GrowTotal(static_cast<int64_t>(now.size));
  return true;
}

uint64_t LiveRun::MarginFor(uint64_t index) const {
  const uint64_t margin = request_.MarginBytes() > 0 ? request_.MarginBytes() : kDefaultLiveMarginBytes;
  return std::min(margin, layout_.FullSizeOf(index));
}

bool LiveRun::HandOut(bool finishing, OssError* error) {
  for (;;) {
    uint64_t index = handedOut_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (index < parts_.size() && parts_[index].state != LivePart::State::kUnsent) ++index;
    }
    if (index >= kMaxPartCount) {
      if (identity_.size > layout_.OffsetOf(kMaxPartCount - 1) + layout_.FullSizeOf(kMaxPartCount - 1)) {
        *error = OssError(kInvalidArgumentCode,
                          "The local file " + request_.FilePath() + " grew past what 10000 parts of " +
                              std::to_string(layout_.BasePartSize()) + " bytes and more can hold.");
        return false;
      }
      return true;
    }
    const uint64_t offset = layout_.OffsetOf(index);
    const uint64_t end = offset + layout_.FullSizeOf(index);
    const bool ready = finishing ? offset < identity_.size : end + MarginFor(index) <= identity_.size;
    if (!ready) return true;
    // A recording shorter than one part of the job's size goes as one
    // request at the end: no multipart upload before it is that long.
    if (uploadId_.empty() && !finishing && identity_.size < layout_.BasePartSize() + MarginFor(1)) {
      return true;
    }
    if (uploadId_.empty() && !Initiate(error)) return false;
    StartWorkers();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parts_.size() <= index) parts_.resize(index + 1);
      parts_[index].state = LivePart::State::kQueued;
    }
    handedOut_ = index + 1;
    pool_->Add(index);
  }
}

void LiveRun::StartWorkers() {
  if (pool_ != nullptr) return;
  pool_ = std::make_unique<PartWorkerPool>(WorkerCount(request_.ThreadNum(), kMaxPartCount),
                                           [this](uint64_t part, OssError* e) { return PartJob(part, e); });
}

bool LiveRun::Initiate(OssError* error) {
  auto initiated = WithRetries<std::string>(
      impl_, [&] { return InitiateAttempt(impl_, request_.Bucket(), request_.Key(), contentType_); });
  if (!initiated.ok) {
    *error = initiated.error;
    return false;
  }
  uploadId_ = initiated.value;
  if (!SaveCheckpoint(error)) {
    AbortUploadQuietly(Target(), uploadId_, false);
    uploadId_.clear();
    return false;
  }
  return true;
}

bool LiveRun::SendIndex(uint64_t index, uint64_t size, bool counted, UploadCheckpoint::Part* sent,
                        OssError* error) {
  if (impl_.IsDisabled()) {
    *error = DisabledError();
    return false;
  }
  if (!SendPart(Target(), uploadId_, index + 1, RangeOf(index, size), counted ? reporter_.get() : nullptr,
                sent, error)) {
    return false;
  }
  return log_.Append(*sent, error);
}

// One job per part handed out: send it, and once the file is complete make
// sure that what the service holds is what the file holds.
bool LiveRun::PartJob(uint64_t index, OssError* error) {
  bool readBeforeFinish;
  uint64_t size;
  bool verifyOnly;
  UploadCheckpoint::Part record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LivePart& part = parts_[index];
    verifyOnly = part.state == LivePart::State::kSent;
    readBeforeFinish = !finishing_;
    size = finishing_ ? layout_.SizeOf(index, finalSize_) : layout_.FullSizeOf(index);
    if (verifyOnly) {
      record = part.record;
    } else {
      part.state = LivePart::State::kSending;
    }
  }
  if (!verifyOnly) {
    if (!SendIndex(index, size, true, &record, error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    LivePart& part = parts_[index];
    part.state = LivePart::State::kSent;
    part.record = record;
    part.readBeforeFinish = readBeforeFinish;
    if (readBeforeFinish) {
      ++stats_.partsSentWhileGrowing;
    } else {
      ++stats_.partsSentAtFinish;
      stats_.bytesSentAtFinish += record.size;
    }
    // Read before the file was complete, and the run has seen it complete
    // since: the writer may have rewritten these bytes at its end.
    if (!readBeforeFinish || !finishing_) return true;
    size = layout_.SizeOf(index, finalSize_);
  }
  if (impl_.IsDisabled()) {
    *error = DisabledError();
    return false;
  }
  const bool same = record.size == size && PartMatchesFile(RangeOf(index, size), record);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.partsReadBack;
    stats_.bytesReadBack += record.size;
    if (same) {
      parts_[index].readBeforeFinish = false;
      return true;
    }
  }
  LogLine(LogLevel::Info, "live upload %s: part %llu changed after it was sent; sending it again",
          Described().c_str(), static_cast<unsigned long long>(index + 1));
  // Its bytes were counted when it went the first time.
  if (!SendIndex(index, size, false, &record, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  parts_[index].record = record;
  parts_[index].readBeforeFinish = false;
  ++stats_.partsSentAgain;
  stats_.bytesSentAgain += record.size;
  return true;
}

PutObjectOutcome LiveRun::Finish() {
  const auto finishSeen = Clock::now();
  const orv::platform::FileIdentity complete = identity_;
  uint64_t count = 0;
  if (!layout_.PartsFor(complete.size, &count)) {
    return GiveUp(OssError(kInvalidArgumentCode,
                           "The local file " + request_.FilePath() + " of " + std::to_string(complete.size) +
                               " bytes needs more than 10000 parts of " +
                               std::to_string(layout_.BasePartSize()) + " bytes and more."));
  }
  std::vector<uint64_t> readBack;
  bool anySent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    finalSize_ = complete.size;
    for (uint64_t index = 0; index < parts_.size(); ++index) {
      const LivePart& part = parts_[index];
      if (part.state == LivePart::State::kSent && part.readBeforeFinish) readBack.push_back(index);
      anySent = anySent || part.state != LivePart::State::kUnsent;
    }
  }
  if (!anySent && complete.size < layout_.BasePartSize()) {
    // A recording shorter than one part; an upload a crashed run left with
    // no part worth keeping is of no use to it.
    if (!uploadId_.empty()) AbortUploadQuietly(Target(), uploadId_, false);
    uploadId_.clear();
    DiscardCheckpoint();
    return SinglePut();
  }
  // The read-back goes before the tail: it takes a few hundredths of a
  // second per GiB from the page cache, and a part it finds changed then
  // goes out beside the tail instead of after it.
  OssError error;
  if (!HandOut(true, &error)) return impl_.IsDisabled() ? Stopped() : GiveUp(error);
  StartWorkers();
  for (auto index = readBack.rbegin(); index != readBack.rend(); ++index) pool_->AddFirst(*index);
  for (;;) {
    PutObjectOutcome outcome;
    if (Interrupted(&outcome)) return outcome;
    if (pool_->WaitUntilIdle(kWaitSlice) && !pool_->Failed()) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.readBackMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - finishSeen).count();
  }

  // The host said the file was complete; a file written since would give
  // an object that matches neither version. The checkpoint stays: a start
  // once the file is really complete reads every part back again.
  orv::platform::FileIdentity now;
  if (!file_->Identity(&now).ok() || !now.SameFileAndContent(complete)) {
    return PutObjectOutcome(OssError(kSourceChangedCode, "The local file " + request_.FilePath() +
                                                             " changed after it was said to be complete."));
  }

  std::vector<UploadCheckpoint::Part> parts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t index = 0; index < count; ++index) {
      if (index >= parts_.size() || parts_[index].state != LivePart::State::kSent ||
          parts_[index].readBeforeFinish) {
        return GiveUp(OssError(kInvalidArgumentCode,
                               "live upload: part " + std::to_string(index + 1) + " was never sent"));
      }
      parts.push_back(parts_[index].record);
    }
  }
  CompleteFailure failure;
  PutObjectOutcome completed = CompleteFromParts(
      Target(), uploadId_, &parts, [&](uint64_t number) { return layout_.OffsetOf(number - 1); }, *file_,
      request_.FilePath(), &failure);
  if (!completed.isSuccess()) {
    if (failure == CompleteFailure::kRequest) {
      if (impl_.IsDisabled()) return Stopped();
      if (UploadIsLost(completed.error())) {
        AbortUploadQuietly(Target(), uploadId_, false);
        DiscardCheckpoint();
      } else if (checkpointPath_.empty()) {
        AbortUploadQuietly(Target(), uploadId_, false);
      }
    } else if (failure == CompleteFailure::kMismatch) {
      DiscardCheckpoint();
    }
    return completed;
  }
  DiscardCheckpoint();
  reporter_->Finish(static_cast<int64_t>(complete.size));
  if (LogEnabled(LogLevel::Info)) {
    const LiveUploadStats stats = Stats();
    LogLine(LogLevel::Info,
            "live upload %s complete: %llu parts sent while it grew, %llu read back (%llu bytes), %llu sent "
            "again, %llu sent at the end",
            Described().c_str(), static_cast<unsigned long long>(stats.partsSentWhileGrowing),
            static_cast<unsigned long long>(stats.partsReadBack),
            static_cast<unsigned long long>(stats.bytesReadBack),
            static_cast<unsigned long long>(stats.partsSentAgain),
            static_cast<unsigned long long>(stats.partsSentAtFinish));
  }
  return completed;
}

PutObjectOutcome LiveRun::SinglePut() {
  const orv::platform::FileIdentity complete = identity_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.oneRequest = true;
  }
  auto attempt = PutRange(Target(), contentType_,
                          SourceRange{file_.get(), request_.FilePath(), 0, complete.size}, reporter_.get());
  if (!attempt.ok) return PutObjectOutcome(attempt.error);
  orv::platform::FileIdentity now;
  if (!file_->Identity(&now).ok() || !now.SameFileAndContent(complete)) {
    // What was sent may mix the old and the new content: do not leave it.
    static_cast<void>(DeleteAttempt(impl_, request_.Bucket(), request_.Key()));
    return PutObjectOutcome(OssError(kSourceChangedCode, "The local file " + request_.FilePath() +
                                                             " changed after it was said to be complete."));
  }
  reporter_->Finish(static_cast<int64_t>(complete.size));
  return PutObjectOutcome(attempt.value);
}

bool LiveRun::AbortNow(int64_t deadlineMs) {
  if (pool_ != nullptr) {
    pool_->Cancel();
    // Parts in flight at a low limit could take minutes to end by themselves.
    if (!pool_->Idle()) impl_.Disable();
    pool_.reset();
  }
  if (uploadId_.empty()) return true;
  if (impl_.IsDisabled()) {
    return AbortAfterStopAttempt(impl_, request_.Bucket(), request_.Key(), uploadId_, deadlineMs).ok;
  }
  return WithRetries<RequestResult>(
             impl_, [&] { return AbortAttempt(impl_, request_.Bucket(), request_.Key(), uploadId_); })
      .ok;
}

PutObjectOutcome LiveRun::Abandon() {
  const bool aborted = AbortNow(kAbandonAbortMs);
  DiscardCheckpoint();
  return PutObjectOutcome(
      OssError(kAbandonedCode,
               "The live upload of " + request_.FilePath() + " was abandoned" +
                   (aborted ? "." : "; the service did not confirm that the parts sent were discarded.")));
}

void LiveRun::TidyAfterException() noexcept {
  try {
    // Before this run took an upload up (its own or a checkpoint's) there
    // is nothing of its own to tidy, and a checkpoint it did not read stays.
    if (uploadId_.empty()) return;
    if (LeftoverOf(log_.Started(), false) == Leftover::kKeep) return;
    AbortNow(kAbortAfterStopMs);
    DiscardCheckpoint();
  } catch (...) {
    // Out of memory while tidying up: what stays is what a crash leaves.
  }
}

PutObjectOutcome LiveRun::AbandonBeforeStart() {
  UploadCheckpoint loaded;
  if (!checkpointPath_.empty() && LoadUploadCheckpoint(files_, checkpointPath_, &loaded) && loaded.live &&
      loaded.bucket == request_.Bucket() && loaded.key == request_.Key() &&
      loaded.filePath == absolutePath_) {
    uploadId_ = loaded.uploadId;
  }
  return Abandon();
}

PutObjectOutcome LiveRun::Stopped() {
  pool_.reset();
  // Without a checkpoint nothing could ever resume this upload.
  if (checkpointPath_.empty()) AbortUploadQuietly(Target(), uploadId_, false);
  return PutObjectOutcome(DisabledError());
}

PutObjectOutcome LiveRun::PartFailed(const OssError& error) {
  pool_.reset();
  if (impl_.IsDisabled()) return Stopped();
  if (error.Code() == "NoSuchUpload") {
    DiscardCheckpoint();
  } else if (checkpointPath_.empty()) {
    AbortUploadQuietly(Target(), uploadId_, false);
  }
  return PutObjectOutcome(error);
}

PutObjectOutcome LiveRun::GiveUp(const OssError& error) {
  AbortNow(kAbortAfterStopMs);
  DiscardCheckpoint();
  return PutObjectOutcome(error);
}

bool LiveRun::KeepRecordedPart(const UploadCheckpoint::Part& part, uint64_t fileSize) const {
  if (part.number < 1 || part.number > kMaxPartCount || part.eTag.empty() || !part.hasCrc64) return false;
  const uint64_t index = part.number - 1;
  const uint64_t offset = layout_.OffsetOf(index);
  // A part cut short (the end of a file said to be complete) fits only a
  // file of that very size.
  return offset + part.size <= fileSize &&
         (part.size == layout_.FullSizeOf(index) || offset + part.size == fileSize);
}

bool LiveRun::Resume(OssError* error, bool* hardFailure) {
  *hardFailure = false;
  if (checkpointPath_.empty()) return false;
  UploadCheckpoint loaded;
  if (!LoadUploadCheckpoint(files_, checkpointPath_, &loaded)) return false;
  const bool sameTarget =
      loaded.bucket == request_.Bucket() && loaded.key == request_.Key() && loaded.filePath == absolutePath_;
  // Size and time change as the file grows; the file itself must not.
  const bool fits = sameTarget && loaded.live && loaded.file.fileId == identity_.fileId &&
                    loaded.file.deviceId == identity_.deviceId && loaded.partSize == layout_.BasePartSize();
  if (!fits) {
    LogLine(LogLevel::Info, "live upload checkpoint %s no longer fits the file; starting over",
            checkpointPath_.c_str());
    if (sameTarget) AbortUploadQuietly(Target(), loaded.uploadId, false);
    DiscardCheckpoint();
    return false;
  }
  // Later records of a part number replace earlier ones: a part sent again
  // at the end is recorded a second time.
  std::map<uint64_t, UploadCheckpoint::Part> byNumber;
  for (const auto& part : loaded.parts) byNumber[part.number] = part;
  std::vector<UploadCheckpoint::Part> kept;
  for (const auto& entry : byNumber) {
    if (KeepRecordedPart(entry.second, identity_.size)) kept.push_back(entry.second);
  }
  std::vector<ListedPart> listed;
  if (!ListKeptParts(Target(), loaded.uploadId, &listed, hardFailure, error)) {
    if (!*hardFailure) DiscardCheckpoint();
    return false;
  }
  // A part sent again at the end replaces the stored one; a crash between
  // its answer and its record leaves the record of the part it replaced.
  // Such a record names nothing the upload holds: it is dropped, and the
  // listed part is kept below if it is what the file holds, else sent again.
  std::map<uint64_t, const ListedPart*> stored;
  for (const ListedPart& part : listed) stored[static_cast<uint64_t>(part.partNumber)] = &part;
  std::map<uint64_t, UploadCheckpoint::Part> recorded;
  for (const auto& part : kept) {
    auto found = stored.find(part.number);
    if (found != stored.end() && SameETag(found->second->eTag, part.eTag) &&
        found->second->size == part.size) {
      recorded[part.number] = part;
    } else {
      LogLine(LogLevel::Info, "live upload %s: recorded part %llu is not the one the service holds",
              Described().c_str(), static_cast<unsigned long long>(part.number));
    }
  }
  for (const ListedPart& candidate : listed) {
    const uint64_t number = static_cast<uint64_t>(candidate.partNumber);
    if (number == 0 || number > kMaxPartCount || recorded.count(number) != 0) continue;
    const uint64_t index = number - 1;
    const uint64_t size = layout_.FullSizeOf(index);
    if (layout_.OffsetOf(index) + size > identity_.size) continue;
    UploadCheckpoint::Part part;
    if (AdoptListedPart(candidate, RangeOf(index, size), &part)) {
      recorded[number] = part;
      LogLine(LogLevel::Info, "live upload %s: part %llu was stored before the last run ended; kept",
              Described().c_str(), static_cast<unsigned long long>(number));
    }
  }
  uploadId_ = loaded.uploadId;
  for (const auto& entry : recorded) {
    const uint64_t index = entry.first - 1;
    if (parts_.size() <= index) parts_.resize(index + 1);
    parts_[index].state = LivePart::State::kSent;
    parts_[index].readBeforeFinish = true;
    parts_[index].record = entry.second;
  }
  // Written afresh, so the records of this run follow a document of its own.
  if (!SaveCheckpoint(error)) {
    *hardFailure = true;
    return false;
  }
  return true;
}

bool LiveRun::SaveCheckpoint(OssError* error) {
  if (checkpointPath_.empty()) return true;
  UploadCheckpoint checkpoint;
  checkpoint.live = true;
  checkpoint.bucket = request_.Bucket();
  checkpoint.key = request_.Key();
  checkpoint.filePath = absolutePath_;
  checkpoint.file = identity_;
  checkpoint.uploadId = uploadId_;
  checkpoint.partSize = layout_.BasePartSize();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LivePart& part : parts_) {
      if (part.state == LivePart::State::kSent) checkpoint.parts.push_back(part.record);
    }
  }
  return log_.Start(files_, checkpointPath_, SerializeCheckpoint(checkpoint), error);
}

void LiveRun::DiscardCheckpoint() {
  log_.Close();
  if (!checkpointPath_.empty()) RemoveFileQuietly(files_, checkpointPath_);
}

}  // namespace

PutObjectOutcome RunLiveUpload(OssClientImpl& client, const LiveUploadRequest& request,
                               LiveUploadControl& control, LiveUploadStats* stats) {
  LiveRun run(client, request, control);
  PutObjectOutcome outcome;
  try {
    outcome = run.Run();
  } catch (...) {
    run.TidyAfterException();
    if (stats != nullptr) *stats = run.Stats();
    throw;
  }
  // The host may disable the client along with an abandon, to end a
  // request of the run at once: the run then ends as stopped.
  if (!outcome.isSuccess() && outcome.error().Code() != kAbandonedCode && control.AbandonRequested()) {
    outcome = run.Abandon();
  }
  if (stats != nullptr) *stats = run.Stats();
  return outcome;
}

}  // namespace OSS
}  // namespace AlibabaCloud
