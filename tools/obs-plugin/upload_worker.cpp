#include "upload_worker.h"

#include <orvmediaupload/OrvMediaUpload.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "object_key.h"
#include "owner_only_file.h"
#include "plugin_log.h"
#include "redact.h"

namespace orvobs {
namespace {

// How often the settings file is looked at, so that a file edited by hand
// takes effect, its limit on the running uploads too, without a restart.
constexpr auto kSettingsPoll = std::chrono::milliseconds(500);
// How often, while a split recording's earlier file is not yet closed.
constexpr auto kSplitPoll = std::chrono::milliseconds(100);
// OBS's muxer closes the file it leaves at a split, then opens the next one;
// should the next never appear, the earlier file counts as complete once it
// has not changed for this long.
constexpr auto kSplitQuiet = std::chrono::seconds(2);
constexpr auto kIdleWake = std::chrono::seconds(2);
// How often a live upload looks for the file OBS is about to create.
constexpr auto kFileLook = std::chrono::milliseconds(50);
constexpr auto kFirstRetry = std::chrono::seconds(10);
constexpr auto kLastRetry = std::chrono::seconds(300);
constexpr auto kProgressEvery = std::chrono::seconds(1);
// Credentials this close to their expiry are fetched again before an upload
// begins; one that outlasts them is answered "expired" and is renewed then.
constexpr int64_t kRenewBeforeS = 300;
constexpr const char kTokenExpired[] = "The security token you provided has expired.";

const char* EnvValue(const char* name) { return std::getenv(name); }

std::string MiB(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string LimitText(int64_t perConnection) {
  return perConnection > 0 ? std::to_string(perConnection) + " KiB/s per connection" : "no limit";
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// One recording uploaded while OBS writes it: its task lives as long as the
// recording's upload does, since what finish() said holds across its starts.
struct UploadWorker::LiveRecording {
  uint64_t id = 0;
  std::string file;
  int64_t startedAt = 0;
  OrvOssSDKLiveUpload task;
  bool complete = false;  // guarded by the worker's mutex_
  Clock::time_point completeAt{};
  std::atomic<bool> done{false};
  std::thread thread;
};

// A file a split recording moved on from, complete once OBS has closed it.
struct UploadWorker::Split {
  std::string file;
  std::string next;
  int64_t stoppedAt = 0;
  Clock::time_point since{};
  bool seen = false;  // stamp holds the file as last looked at
  RecordingIdentity stamp;
  Clock::time_point unchangedSince{};
};

class UploadWorker::Backoff {
 public:
  std::chrono::seconds Next() {
    wait_ = wait_.count() == 0 ? kFirstRetry : std::min(wait_ * 2, kLastRetry);
    return wait_;
  }
  void Reset() { wait_ = std::chrono::seconds(0); }

 private:
  std::chrono::seconds wait_{0};
};

// One upload of a queued recording, by whichever thread runs it.
struct UploadWorker::Transfer {
  uint64_t id = 0;
  std::string file;
  std::string key;
  OrvBaseUpload* task = nullptr;
  bool live = false;
  LiveRecording* recording = nullptr;  // while OBS wrote it, else null
};

UploadWorker::UploadWorker(std::string configDir, UploadListener* listener)
    : configDir_(std::move(configDir)),
      settingsPath_(configDir_ + "/settings.json"),
      checkpointDir_(configDir_ + "/checkpoints"),
      listener_(listener),
      queue_(configDir_ + "/queue.json"),
      backoff_(std::make_unique<Backoff>()) {}

UploadWorker::~UploadWorker() { Stop(); }

void UploadWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  // OBS names the folder but does not make it; it holds the secret.
  std::string error;
  if (!MakePrivateFolder(configDir_, &error)) PLUGIN_LOG(LOG_WARNING, "%s", error.c_str());
  std::vector<std::string> notes;
  queue_.Load(&notes);
  for (const std::string& note : notes) PLUGIN_LOG(LOG_WARNING, "%s", note.c_str());
  if (queue_.Size() > 0) PLUGIN_LOG(LOG_INFO, "%zu recordings in the queue", queue_.Size());
  housekeeping_ = std::thread(&UploadWorker::RunHousekeeping, this);
  uploads_ = std::thread(&UploadWorker::RunUploads, this);
}

void UploadWorker::RecordingStarted(const std::string& path, int64_t startedAt) {
  std::string error;
  uint64_t id = 0;
  bool queued = queue_.AddRecording(path, startedAt, &id, &error);
  if (!queued) PLUGIN_LOG(LOG_WARNING, "recording %s: %s", path.c_str(), error.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  recordingNow_ = path;
  bool live = settingsOk_ && settings_.mode == UploadMode::kLive;
  if (id == 0 || stopping_ || !started_ || !live) {
    if (id != 0) {
      PLUGIN_LOG(LOG_INFO, "recording %s: queued while OBS writes it; it is uploaded once it has stopped%s",
                 path.c_str(), settingsOk_ ? "" : " and the settings are valid");
    }
    return;
  }
  PLUGIN_LOG(LOG_INFO, "recording %s: queued, and uploaded while OBS writes it", path.c_str());
  auto recording = std::make_unique<LiveRecording>();
  recording->id = id;
  recording->file = path;
  recording->startedAt = startedAt;
  LiveRecording* started = recording.get();
  lives_.push_back(std::move(recording));
  started->thread = std::thread(&UploadWorker::RunLive, this, started);
}

void UploadWorker::RecordingSplit(const std::string& nextPath, int64_t at) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recordingNow_.empty() && recordingNow_ != nextPath) {
      Split split;
      split.file = recordingNow_;
      split.next = nextPath;
      split.stoppedAt = at;
      split.since = Clock::now();
      splits_.push_back(std::move(split));
    }
  }
  PLUGIN_LOG(LOG_INFO, "the recording goes on in %s", nextPath.c_str());
  RecordingStarted(nextPath, at);
  wakeHousekeeping_.notify_one();
}

void UploadWorker::RecordingStopped(const std::string& path, int64_t stoppedAt) {
  // Every file of the recording is complete now.
  CompleteSplits(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recordingNow_.clear();
  }
  CompleteRecording(path, stoppedAt);
}

void UploadWorker::CompleteRecording(const std::string& path, int64_t stoppedAt) {
  std::string error;
  uint64_t id = 0;
  bool queued = queue_.EndRecording(path, stoppedAt, &id, &error);
  bool ok, live = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ok = settingsOk_;
    for (const auto& recording : lives_) {
      // One that already ended (refused, or stopped) has nothing to finish:
      // the queue's upload thread takes the entry from its checkpoint.
      if (recording->id != id || recording->complete || recording->done) continue;
      // A live upload whose start saw the file complete, or that starts after
      // this, reads everything back and completes.
      recording->task.finish();
      recording->complete = true;
      recording->completeAt = Clock::now();
      live = true;
    }
  }
  wakeLive_.notify_all();
  if (!queued) {
    PLUGIN_LOG(LOG_WARNING, "recording %s: %s", path.c_str(), error.c_str());
  } else if (live) {
    PLUGIN_LOG(LOG_INFO, "recording %s complete: its live upload finishes", path.c_str());
  } else {
    PLUGIN_LOG(LOG_INFO, "queued %s (%zu waiting)%s", path.c_str(), queue_.Size(),
               ok ? "" : "; it is uploaded once the settings are valid");
  }
  Wake();
}

void UploadWorker::RecordingRunningAtQuit(const std::string& path, int64_t now) {
  std::vector<Split> splits;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    splits.swap(splits_);
  }
  std::string error;
  for (const Split& split : splits)
    if (!queue_.QuitWhileRecording(split.file, now, &error))
      PLUGIN_LOG(LOG_WARNING, "OBS quits while closing %s: %s", split.file.c_str(), error.c_str());
  if (queue_.QuitWhileRecording(path, now, &error)) {
    PLUGIN_LOG(LOG_INFO, "OBS quits while recording %s: it is queued for the next start", path.c_str());
  } else {
    PLUGIN_LOG(LOG_WARNING, "OBS quits while recording %s: %s", path.c_str(), error.c_str());
  }
}

void UploadWorker::SettingsChanged() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settingsDirty_ = true;
  }
  wakeHousekeeping_.notify_one();
}

void UploadWorker::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakePending_ = true;
  }
  wakeUploads_.notify_one();
}

void UploadWorker::Stop() {
  std::list<std::unique_ptr<LiveRecording>> lives;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !uploads_.joinable() && lives_.empty()) return;
    if (uploads_.joinable())
      PLUGIN_LOG(LOG_INFO, "stopping: the queue and any checkpoint stay for the next start");
    stopping_ = true;
    // Each start returns -6 within the library's stop bound, also when the
    // stop lands between an upload thread's check and its start.
    for (OrvBaseUpload* task : running_) task->stopUpload();
  }
  wakeUploads_.notify_all();
  wakeHousekeeping_.notify_all();
  wakeLive_.notify_all();
  if (uploads_.joinable()) uploads_.join();
  if (housekeeping_.joinable()) housekeeping_.join();
  {
    // No thread adds one once stopping_ is set.
    std::lock_guard<std::mutex> lock(mutex_);
    lives.swap(lives_);
  }
  for (auto& live : lives)
    if (live->thread.joinable()) live->thread.join();
}

void UploadWorker::RunHousekeeping() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    settingsDirty_ = false;
    lock.unlock();
    ReloadSettingsIfChanged();
    CompleteSplits(false);
    NoteUnseenRecordings();
    ReapLiveThreads();
    lock.lock();
    auto poll = splits_.empty() ? kSettingsPoll : kSplitPoll;
    wakeHousekeeping_.wait_for(lock, poll, [&] { return stopping_ || settingsDirty_; });
  }
}

void UploadWorker::ReloadSettingsIfChanged() {
  RecordingIdentity stamp;
  bool exists = ReadFileStamp(settingsPath_, &stamp);
  if (settingsChecked_ && exists == settingsExists_ && (!exists || stamp == settingsStamp_)) return;
  settingsChecked_ = true;
  settingsExists_ = exists;
  settingsStamp_ = stamp;
  std::string error;
  UploadSettings loaded;
  bool ok = LoadUploadSettings(settingsPath_, &EnvValue, &loaded, &error);
  if (ok) {
    PLUGIN_LOG(LOG_INFO,
               "uploads enabled: endpoint %s, bucket %s, object key \"%s\", limit %lld KiB/s %s, "
               "%d threads, %lld-byte parts, credentials %s, %s",
               loaded.endpoint.c_str(), loaded.bucket.c_str(), loaded.keyTemplate.c_str(),
               static_cast<long long>(loaded.limitSpeed),
               loaded.limitScope == LimitScope::kTotal ? "in total" : "per connection", loaded.threads,
               static_cast<long long>(loaded.partSize),
               loaded.credentialsCommand.empty() ? "fixed" : "from a command",
               loaded.mode == UploadMode::kLive ? "while recording" : "after each recording stops");
  } else {
    PLUGIN_LOG(LOG_WARNING, "uploads disabled: %s", error.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  settingsOk_ = ok;
  if (ok) settings_ = loaded;
  ++settingsGeneration_;
  if (ok) ApplyLimitsLocked(loaded, nullptr);
  wakeUploads_.notify_one();
}

// Looked at from this thread only: OBS's output thread, which announces a
// split, must not wait on the disk.
void UploadWorker::CompleteSplits(bool all) {
  std::vector<Split> complete;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    for (auto it = splits_.begin(); it != splits_.end();) {
      RecordingIdentity stamp, next;
      bool exists = ReadFileStamp(it->file, &stamp);
      bool unchanged = exists && it->seen && stamp == it->stamp;
      if (!unchanged) it->unchangedSince = now;
      it->seen = exists;
      it->stamp = stamp;
      // The muxer opens the next file only once it has closed this one; a
      // look at an unchanged file first keeps a late write from slipping in.
      bool closed = unchanged && ReadFileStamp(it->next, &next);
      bool quiet = unchanged && now - it->unchangedSince >= kSplitQuiet;
      if (all || closed || quiet) {
        complete.push_back(std::move(*it));
        it = splits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Split& split : complete) CompleteRecording(split.file, split.stoppedAt);
}

void UploadWorker::NoteUnseenRecordings() {
  for (const QueueTurn& unseen : queue_.UnseenRecordings()) {
    RecordingIdentity seen;
    bool gone = false;
    std::string error;
    if (!ReadRecordingIdentity(unseen.recording.file, &seen, &gone, &error)) continue;
    if (!queue_.NoteRecordingFile(unseen.id, seen, &error))
      PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
  }
}

void UploadWorker::ReapLiveThreads() {
  std::list<std::unique_ptr<LiveRecording>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = lives_.begin(); it != lives_.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = lives_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& live : ended)
    if (live->thread.joinable()) live->thread.join();
}

void UploadWorker::ApplyLimitsLocked(const UploadSettings& settings, const OrvBaseUpload* joining) {
  int64_t limit = PerConnectionLimit(settings, static_cast<int32_t>(running_.size()));
  if (limit == appliedLimit_ || running_.empty()) {
    appliedLimit_ = limit;
    return;
  }
  for (OrvBaseUpload* task : running_) task->setTrafficLimit(static_cast<uint64_t>(limit));
  appliedLimit_ = limit;
  // Said for the uploads that were running already; one that joins says its own.
  if (running_.size() == (joining != nullptr ? 1u : 0u)) return;
  if (running_.size() == 1) {
    PLUGIN_LOG(LOG_INFO, "the running upload now has %s", LimitText(limit).c_str());
  } else {
    PLUGIN_LOG(LOG_INFO, "the %zu running uploads now have %s each", running_.size(),
               LimitText(limit).c_str());
  }
}

bool UploadWorker::ResolveCredentials(const UploadSettings& settings, bool renew, Credentials* out,
                                      std::string* error) {
  if (settings.credentialsCommand.empty()) {
    out->accessKeyId = settings.accessKeyId;
    out->accessKeySecret = settings.accessKeySecret;
    out->securityToken = settings.securityToken;
    out->expiresAt = 0;
    return true;
  }
  std::lock_guard<std::mutex> lock(credentialsMutex_);
  int64_t now = NowUnix();
  bool fresh = !credentials_.accessKeyId.empty() && credentialsFrom_ == settings.credentialsCommand &&
               (credentials_.expiresAt == 0 || credentials_.expiresAt - now > kRenewBeforeS);
  if (fresh && !renew) {
    *out = credentials_;
    return true;
  }
  std::vector<std::string> argv;
  if (!SplitCommandLine(settings.credentialsCommand, &argv, error)) return false;
  Credentials fetched;
  // Nothing of what the command prints is logged: it is the secret itself.
  if (!RunCredentialsCommand(
          argv, std::chrono::seconds(settings.credentialsTimeoutS), [this] { return stopping_.load(); },
          &fetched, error)) {
    credentials_ = Credentials();
    return false;
  }
  credentials_ = fetched;
  credentialsFrom_ = settings.credentialsCommand;
  if (fetched.expiresAt != 0) {
    PLUGIN_LOG(LOG_INFO, "credentials command ran: credentials valid for %lld s",
               static_cast<long long>(fetched.expiresAt - now));
  } else {
    PLUGIN_LOG(LOG_INFO, "credentials command ran: credentials with no expiry given");
  }
  *out = fetched;
  return true;
}

UploadWorker::TransferEnd UploadWorker::RunTransfer(const Transfer& job, const UploadSettings& settings,
                                                    Backoff* backoff, std::string* failure,
                                                    std::chrono::seconds* wait) {
  const char* how = job.live ? " live" : "";
  std::string error;
  bool renewed = false;
  for (;;) {
    Credentials credentials;
    if (!ResolveCredentials(settings, renewed, &credentials, &error)) {
      if (stopping_) return TransferEnd::kStopped;
      *wait = backoff->Next();
      *failure = error;
      PLUGIN_LOG(LOG_WARNING, "no credentials for %s: %s; it stays queued, tried again in %lld s",
                 job.file.c_str(), error.c_str(), static_cast<long long>(wait->count()));
      return TransferEnd::kRetry;
    }
    std::vector<std::string> secrets = {settings.accessKeySecret, settings.securityToken,
                                        credentials.accessKeySecret, credentials.securityToken};

    OrvUploadConfig config;
    config.endpoint = settings.endpoint;
    config.bucket = settings.bucket;
    config.accessKeyId = credentials.accessKeyId;
    config.accessKeySecret = credentials.accessKeySecret;
    config.securityToken = credentials.securityToken;
    config.objectKey = job.key;
    config.filePath = job.file;
    config.checkpointDir = checkpointDir_;
    config.threadNum = settings.threads;
    config.partSize = settings.partSize;

    Clock::time_point lastReport{};
    OrvMediaUploadProgress progress;
    progress.handler = [&](const OrvUploadPrgInfo& info, void*) {
      queue_.SetProgress(job.id, info.transferredSize, info.totalSize);
      listener_->OnProgress(job.file, info.transferredSize, info.totalSize);
      Clock::time_point at = Clock::now();
      if (at - lastReport < kProgressEvery) return;
      lastReport = at;
      if (job.live) {
        PLUGIN_LOG(LOG_INFO, "uploading %s live: %s sent of the %s written so far (%lld KiB/s)",
                   job.key.c_str(), MiB(info.transferredSize).c_str(), MiB(info.totalSize).c_str(),
                   static_cast<long long>(info.speed / 1024));
      } else {
        PLUGIN_LOG(LOG_INFO, "uploading %s: %.0f%% (%s of %s, %lld KiB/s)", job.key.c_str(),
                   info.progress * 100.0, MiB(info.transferredSize).c_str(), MiB(info.totalSize).c_str(),
                   static_cast<long long>(info.speed / 1024));
      }
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return TransferEnd::kStopped;
      job.task->reset();
      job.task->setProgressHander(progress);
      running_.push_back(job.task);
      // The limit as it stands now; the watch changes it on the task while
      // the upload runs.
      ApplyLimitsLocked(settingsOk_ ? settings_ : settings, job.task);
      config.limitSpeed = appliedLimit_;
    }
    PLUGIN_LOG(LOG_INFO, "uploading %s%s to %s/%s (%s)", job.file.c_str(), how, settings.bucket.c_str(),
               job.key.c_str(), LimitText(config.limitSpeed).c_str());
    Clock::time_point began = Clock::now();
    int32_t result = job.task->startUpload(config);
    std::string stopNote;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), job.task));
      ApplyLimitsLocked(settingsOk_ ? settings_ : settings, nullptr);
      if (job.recording != nullptr && job.recording->complete) {
        char note[96];
        std::snprintf(note, sizeof(note), " (complete %.1f s after OBS closed the file)",
                      std::chrono::duration<double>(Clock::now() - job.recording->completeAt).count());
        stopNote = note;
      }
    }
    std::string code, message;
    job.task->getUploadErrorInfo(code, message);
    bool expired = message == kTokenExpired;
    code = RedactSecrets(code, secrets);
    message = RedactSecrets(message, secrets);
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    *failure = code + " " + message;

    if (result == 0) {
      PLUGIN_LOG(LOG_INFO, "uploaded %s%s%s to %s/%s in %.1f s (result 0)", job.file.c_str(), how,
                 stopNote.c_str(), settings.bucket.c_str(), job.key.c_str(), seconds);
      if (!queue_.Drop(job.id, &error)) PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
      backoff->Reset();
      listener_->OnFinished(job.file, job.key, result);
      return TransferEnd::kUploaded;
    }
    if (result == -6) {
      PLUGIN_LOG(LOG_INFO,
                 "upload of %s stopped (result -6); checkpoint and queue kept, it resumes at the next start",
                 job.file.c_str());
      return TransferEnd::kStopped;  // only a quit stops a task
    }
    if (result == -5 && expired && !settings.credentialsCommand.empty() && !renewed) {
      // The checkpoint keeps what was sent; fresh credentials go on from there.
      PLUGIN_LOG(LOG_INFO,
                 "the security token expired during the upload of %s; running the credentials "
                 "command again",
                 job.file.c_str());
      renewed = true;
      continue;
    }
    TransferEnd end;
    if ((result == -5 || result == -1) && settings.credentialsCommand.empty()) {
      PLUGIN_LOG(LOG_WARNING,
                 "upload of %s refused (result %d): %s; kept in the queue until the settings change or OBS "
                 "starts again",
                 job.file.c_str(), result, failure->c_str());
      end = TransferEnd::kRefused;
    } else {
      *wait = backoff->Next();
      PLUGIN_LOG(LOG_WARNING, "upload of %s failed (result %d): %s; tried again in %lld s", job.file.c_str(),
                 result, failure->c_str(), static_cast<long long>(wait->count()));
      end = TransferEnd::kRetry;
    }
    listener_->OnFinished(job.file, job.key, result);
    return end;
  }
}

void UploadWorker::UploadTurn(const QueueTurn& turn, const UploadSettings& settings) {
  const QueuedRecording& item = turn.recording;
  std::string error;
  switch (CheckQueuedFile(item, &error)) {
    case FileCheck::kSame:
      break;
    case FileCheck::kGone:
      PLUGIN_LOG(LOG_WARNING, "dropped %s from the queue: the file is gone", item.file.c_str());
      queue_.Drop(turn.id, &error);
      return;
    case FileCheck::kChanged:
      PLUGIN_LOG(LOG_WARNING, "not uploading %s: %s", item.file.c_str(), error.c_str());
      queue_.MarkChanged(turn.id, error);
      return;
  }

  Transfer job;
  job.id = turn.id;
  job.file = item.file;
  job.key = item.key;
  job.live = item.live;
  if (job.key.empty()) {
    if (!ExpandObjectKey(settings.keyTemplate, item.file, static_cast<std::time_t>(item.stoppedAt), &job.key,
                         &error)) {
      PLUGIN_LOG(LOG_WARNING, "not uploading %s: %s; it waits for new settings", item.file.c_str(),
                 error.c_str());
      queue_.MarkRefused(turn.id, error);
      return;
    }
    // Fixed from now on, so that a resume after a quit targets the same object.
    if (!queue_.SetKey(turn.id, job.key, &error))
      PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
  }
  // A recording whose live upload began goes on from the live upload's
  // checkpoint, with the file complete from the start.
  std::unique_ptr<OrvBaseUpload> task;
  if (item.live) {
    auto live = std::make_unique<OrvOssSDKLiveUpload>();
    live->finish();
    task = std::move(live);
  } else {
    task = std::make_unique<OrvOssSDKUpload>();
  }
  job.task = task.get();
  queue_.MarkUploading(turn.id);
  std::string failure;
  std::chrono::seconds wait{0};
  switch (RunTransfer(job, settings, backoff_.get(), &failure, &wait)) {
    case TransferEnd::kUploaded:
      break;
    case TransferEnd::kStopped:
      queue_.MarkWaiting(turn.id);
      break;
    case TransferEnd::kRefused:
      queue_.MarkRefused(turn.id, failure);
      break;
    case TransferEnd::kRetry:
      // Others may still go through while this one waits.
      queue_.MarkRetry(turn.id, failure, Clock::now() + wait);
      break;
  }
}

bool UploadWorker::WaitForFile(LiveRecording* live, RecordingIdentity* seen) {
  for (;;) {
    bool gone = false;
    std::string error;
    bool complete;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      complete = live->complete;
    }
    if (ReadRecordingIdentity(live->file, seen, &gone, &error)) return true;
    if (!gone) {
      PLUGIN_LOG(LOG_WARNING, "not uploading %s live: %s", live->file.c_str(), error.c_str());
      return false;
    }
    // Stopped before OBS wrote anything: nothing to send.
    if (complete) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    wakeLive_.wait_for(lock, kFileLook, [&] { return stopping_.load() || live->complete; });
  }
}

void UploadWorker::RunLive(LiveRecording* live) {
  // An exception leaving this thread would end OBS; the library throws only
  // when memory runs out.
  try {
    RecordingIdentity seen;
    std::string error;
    // OBS creates the file a moment after it says the recording began (and
    // at a split, once it has closed the file before).
    if (WaitForFile(live, &seen)) {
      if (!queue_.NoteRecordingFile(live->id, seen, &error))
        PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
      UploadSettings settings;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = settings_;
      }
      Transfer job;
      job.id = live->id;
      job.file = live->file;
      job.task = &live->task;
      job.live = true;
      job.recording = live;
      // The stop is not known yet: a live upload's key takes the time the recording began.
      if (!ExpandObjectKey(settings.keyTemplate, live->file, static_cast<std::time_t>(live->startedAt),
                           &job.key, &error)) {
        PLUGIN_LOG(LOG_WARNING, "not uploading %s live: %s; it goes once it has stopped", live->file.c_str(),
                   error.c_str());
      } else if (!queue_.BeginLive(live->id, job.key, &error)) {
        PLUGIN_LOG(LOG_WARNING, "not uploading %s live: the queue was not saved (%s)", live->file.c_str(),
                   error.c_str());
      } else {
        queue_.MarkLive(live->id);
        Backoff backoff;
        for (;;) {
          std::string failure;
          std::chrono::seconds wait{0};
          TransferEnd end = RunTransfer(job, settings, &backoff, &failure, &wait);
          if (end == TransferEnd::kUploaded) break;
          if (end == TransferEnd::kStopped) {
            queue_.MarkWaiting(live->id);
            break;
          }
          if (end == TransferEnd::kRefused) {
            queue_.MarkRefused(live->id, failure);
            break;
          }
          std::unique_lock<std::mutex> lock(mutex_);
          if (live->complete) {
            // The recording has stopped: the queue's upload thread takes it
            // from here, from the checkpoint.
            lock.unlock();
            queue_.MarkRetry(live->id, failure, Clock::now() + wait);
            Wake();
            break;
          }
          // Still recording: try again after the wait, or at once when the
          // recording stops, going on from the checkpoint.
          wakeLive_.wait_for(lock, wait, [&] { return stopping_.load() || live->complete; });
          if (stopping_) break;
          if (settingsOk_) settings = settings_;
        }
      }
    }
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_ERROR, "the live upload of %s stopped: %s; the queue keeps it", live->file.c_str(),
               e.what());
  }
  live->done = true;
  wakeHousekeeping_.notify_one();
}

void UploadWorker::RunUploads() {
  // An exception leaving this thread would end OBS; the library throws only
  // when memory runs out, and the plugin then gives up uploading instead.
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (settingsGeneration_ != seenGeneration_) {
        seenGeneration_ = settingsGeneration_;
        // New settings deserve a fresh try of whatever was refused or failing.
        queue_.RetryRefused();
        backoff_->Reset();
      }
      bool ok = settingsOk_;
      UploadSettings settings = settings_;
      lock.unlock();
      QueueTurn turn;
      bool go = ok && queue_.NextTurn(Clock::now(), &turn);
      if (go) UploadTurn(turn, settings);
      lock.lock();
      if (go) continue;
      Clock::time_point until = std::min(Clock::now() + kIdleWake, queue_.NextRetry());
      wakeUploads_.wait_until(
          lock, until, [&] { return stopping_ || wakePending_ || settingsGeneration_ != seenGeneration_; });
      wakePending_ = false;
    }
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_ERROR, "uploads stopped: %s; the queue stays for the next start", e.what());
  }
}

}  // namespace orvobs
