#include "upload_worker.h"

#include <orvmediaupload/OrvMediaUpload.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "object_key.h"
#include "plugin_log.h"
#include "redact.h"

namespace orvobs {
namespace {

// How often the settings file is looked at, so that a file edited by hand
// takes effect, its limit on the running upload too, without a restart.
constexpr auto kSettingsPoll = std::chrono::milliseconds(500);
constexpr auto kIdleWake = std::chrono::seconds(2);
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

}  // namespace

UploadWorker::UploadWorker(std::string configDir, UploadListener* listener)
    : configDir_(std::move(configDir)),
      settingsPath_(configDir_ + "/settings.json"),
      checkpointDir_(configDir_ + "/checkpoints"),
      listener_(listener),
      queue_(configDir_ + "/queue.json") {}

UploadWorker::~UploadWorker() { Stop(); }

void UploadWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  // OBS names the folder but does not make it; it holds the secret, so it
  // is this user's alone.
  std::error_code ec;
  std::filesystem::create_directories(configDir_, ec);
  std::filesystem::permissions(configDir_, std::filesystem::perms::owner_all, ec);
  if (ec) PLUGIN_LOG(LOG_WARNING, "cannot make %s private: %s", configDir_.c_str(), ec.message().c_str());
  std::string note;
  queue_.Load(&note);
  if (!note.empty()) PLUGIN_LOG(LOG_WARNING, "%s", note.c_str());
  if (queue_.Size() > 0) PLUGIN_LOG(LOG_INFO, "%zu recordings in the queue", queue_.Size());
  task_ = std::make_unique<OrvOssSDKUpload>();
  watch_ = std::thread(&UploadWorker::RunSettingsWatch, this);
  uploads_ = std::thread(&UploadWorker::RunUploads, this);
}

void UploadWorker::RecordingStopped(const std::string& path, int64_t stoppedAt) {
  std::string error;
  if (!queue_.AddStopped(path, stoppedAt, &error)) {
    PLUGIN_LOG(LOG_WARNING, "recording %s: %s", path.c_str(), error.c_str());
  } else {
    bool ok;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ok = settingsOk_;
    }
    PLUGIN_LOG(LOG_INFO, "queued %s (%zu waiting)%s", path.c_str(), queue_.Size(),
               ok ? "" : "; it is uploaded once the settings are valid");
  }
  Wake();
}

void UploadWorker::RecordingRunningAtQuit(const std::string& path, int64_t now) {
  std::string error;
  if (queue_.AddFinishing(path, now, &error)) {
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
  wakeWatch_.notify_one();
}

void UploadWorker::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakePending_ = true;
  }
  wakeUploads_.notify_one();
}

void UploadWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !uploads_.joinable()) return;
    if (uploads_.joinable())
      PLUGIN_LOG(LOG_INFO, "stopping: the queue and any checkpoint stay for the next start");
    stopping_ = true;
    // The task returns -6 within the library's stop bound, also when the
    // stop lands between the worker's check and its start.
    if (task_) task_->stopUpload();
  }
  wakeUploads_.notify_one();
  wakeWatch_.notify_one();
  if (uploads_.joinable()) uploads_.join();
  if (watch_.joinable()) watch_.join();
  task_.reset();
}

UploadWorker::FileStamp UploadWorker::StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.identity.device = st.st_dev;
  stamp.identity.inode = st.st_ino;
  stamp.identity.size = st.st_size;
  stamp.identity.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

void UploadWorker::RunSettingsWatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    settingsDirty_ = false;
    lock.unlock();
    ReloadSettingsIfChanged();
    lock.lock();
    wakeWatch_.wait_for(lock, kSettingsPoll, [&] { return stopping_ || settingsDirty_; });
  }
}

void UploadWorker::ReloadSettingsIfChanged() {
  FileStamp stamp = StampOf(settingsPath_);
  if (settingsChecked_ && stamp == settingsStamp_) return;
  settingsChecked_ = true;
  settingsStamp_ = stamp;
  std::string error;
  UploadSettings loaded;
  bool ok = LoadUploadSettings(settingsPath_, &EnvValue, &loaded, &error);
  if (ok) {
    PLUGIN_LOG(LOG_INFO,
               "uploads enabled: endpoint %s, bucket %s, object key \"%s\", limit %lld KiB/s %s, "
               "%d threads, %lld-byte parts, credentials %s",
               loaded.endpoint.c_str(), loaded.bucket.c_str(), loaded.keyTemplate.c_str(),
               static_cast<long long>(loaded.limitSpeed),
               loaded.limitScope == LimitScope::kTotal ? "in total" : "per connection", loaded.threads,
               static_cast<long long>(loaded.partSize),
               loaded.credentialsCommand.empty() ? "fixed" : "from a command");
  } else {
    PLUGIN_LOG(LOG_WARNING, "uploads disabled: %s", error.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  settingsOk_ = ok;
  if (ok) settings_ = loaded;
  ++settingsGeneration_;
  if (ok && uploading_) {
    int64_t limit = PerConnectionLimit(loaded);
    if (limit != appliedLimit_) {
      task_->setTrafficLimit(static_cast<uint64_t>(limit));
      appliedLimit_ = limit;
      PLUGIN_LOG(LOG_INFO, "the running upload now has %s", LimitText(limit).c_str());
    }
  }
  wakeUploads_.notify_one();
}

std::chrono::seconds UploadWorker::NextBackoff() {
  backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
  return backoff_;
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
  int64_t now = static_cast<int64_t>(std::time(nullptr));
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

  std::string key = item.key;
  if (key.empty()) {
    if (!ExpandObjectKey(settings.keyTemplate, item.file, static_cast<std::time_t>(item.stoppedAt), &key,
                         &error)) {
      PLUGIN_LOG(LOG_WARNING, "not uploading %s: %s; it waits for new settings", item.file.c_str(),
                 error.c_str());
      queue_.MarkRefused(turn.id, error);
      return;
    }
    // Fixed from now on, so that a resume after a quit targets the same object.
    if (!queue_.SetKey(turn.id, key, &error)) PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
  }
  std::error_code ec;
  std::filesystem::create_directories(checkpointDir_, ec);

  bool renewed = false;
  for (;;) {
    Credentials credentials;
    if (!ResolveCredentials(settings, renewed, &credentials, &error)) {
      if (stopping_) return;
      std::chrono::seconds wait = NextBackoff();
      PLUGIN_LOG(LOG_WARNING, "no credentials for %s: %s; it stays queued, tried again in %lld s",
                 item.file.c_str(), error.c_str(), static_cast<long long>(wait.count()));
      queue_.MarkRetry(turn.id, error, Clock::now() + wait);
      return;
    }
    std::vector<std::string> secrets = {settings.accessKeySecret, settings.securityToken,
                                        credentials.accessKeySecret, credentials.securityToken};

    OrvUploadConfig config;
    config.endpoint = settings.endpoint;
    config.bucket = settings.bucket;
    config.accessKeyId = credentials.accessKeyId;
    config.accessKeySecret = credentials.accessKeySecret;
    config.securityToken = credentials.securityToken;
    config.objectKey = key;
    config.filePath = item.file;
    config.checkpointDir = checkpointDir_;
    config.threadNum = settings.threads;
    config.partSize = settings.partSize;

    Clock::time_point lastReport{};
    OrvMediaUploadProgress progress;
    progress.handler = [&](const OrvUploadPrgInfo& info, void*) {
      queue_.SetProgress(turn.id, info.transferredSize, info.totalSize);
      listener_->OnProgress(item.file, info.transferredSize, info.totalSize);
      Clock::time_point at = Clock::now();
      if (at - lastReport < kProgressEvery) return;
      lastReport = at;
      PLUGIN_LOG(LOG_INFO, "uploading %s: %.0f%% (%s of %s, %lld KiB/s)", key.c_str(), info.progress * 100.0,
                 MiB(info.transferredSize).c_str(), MiB(info.totalSize).c_str(),
                 static_cast<long long>(info.speed / 1024));
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      task_->reset();
      task_->setProgressHander(progress);
      // The limit as it stands now; the watch changes it on the task while
      // the upload runs.
      config.limitSpeed = PerConnectionLimit(settingsOk_ ? settings_ : settings);
      appliedLimit_ = config.limitSpeed;
      uploading_ = true;
    }
    queue_.MarkUploading(turn.id);
    PLUGIN_LOG(LOG_INFO, "uploading %s to %s/%s (%s)", item.file.c_str(), settings.bucket.c_str(),
               key.c_str(), LimitText(config.limitSpeed).c_str());
    Clock::time_point began = Clock::now();
    int32_t result = task_->startUpload(config);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uploading_ = false;
    }
    std::string code, message;
    task_->getUploadErrorInfo(code, message);
    bool expired = message == kTokenExpired;
    code = RedactSecrets(code, secrets);
    message = RedactSecrets(message, secrets);
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::string failure = code + " " + message;

    if (result == 0) {
      PLUGIN_LOG(LOG_INFO, "uploaded %s to %s/%s in %.1f s (result 0)", item.file.c_str(),
                 settings.bucket.c_str(), key.c_str(), seconds);
      if (!queue_.Drop(turn.id, &error)) PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
      backoff_ = std::chrono::seconds(0);
    } else if (result == -6) {
      PLUGIN_LOG(LOG_INFO,
                 "upload of %s stopped (result -6); checkpoint and queue kept, it resumes at the next start",
                 item.file.c_str());
      queue_.MarkWaiting(turn.id);
      return;  // only a quit stops the task
    } else if (result == -5 && expired && !settings.credentialsCommand.empty() && !renewed) {
      // The checkpoint keeps what was sent; fresh credentials go on from there.
      PLUGIN_LOG(LOG_INFO,
                 "the security token expired during the upload of %s; running the credentials "
                 "command again",
                 item.file.c_str());
      renewed = true;
      continue;
    } else if ((result == -5 || result == -1) && settings.credentialsCommand.empty()) {
      PLUGIN_LOG(LOG_WARNING,
                 "upload of %s refused (result %d): %s; kept in the queue until the settings change or OBS "
                 "starts again",
                 item.file.c_str(), result, failure.c_str());
      queue_.MarkRefused(turn.id, failure);
    } else {
      std::chrono::seconds wait = NextBackoff();
      PLUGIN_LOG(LOG_WARNING, "upload of %s failed (result %d): %s; tried again in %lld s", item.file.c_str(),
                 result, failure.c_str(), static_cast<long long>(wait.count()));
      // Others may still go through while this one waits.
      queue_.MarkRetry(turn.id, failure, Clock::now() + wait);
    }
    listener_->OnFinished(item.file, key, result);
    return;
  }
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
        backoff_ = std::chrono::seconds(0);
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
