#include "upload_worker.h"

#include <orvmediaupload/OrvMediaUpload.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "object_key.h"
#include "plugin_log.h"

namespace orvobs {
namespace {

// How often the worker looks at the settings file while it waits, so that a
// fixed file takes effect without a restart.
constexpr auto kSettingsPoll = std::chrono::seconds(2);
constexpr auto kFirstRetry = std::chrono::seconds(10);
constexpr auto kLastRetry = std::chrono::seconds(300);
constexpr auto kProgressEvery = std::chrono::seconds(1);

const char* EnvValue(const char* name) { return std::getenv(name); }

std::string MiB(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

UploadWorker::UploadWorker(std::string configDir, UploadListener* listener)
    : configDir_(std::move(configDir)),
      settingsPath_(configDir_ + "/settings.json"),
      queuePath_(configDir_ + "/queue.json"),
      checkpointDir_(configDir_ + "/checkpoints"),
      listener_(listener) {}

UploadWorker::~UploadWorker() { Stop(); }

void UploadWorker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  task_ = std::make_unique<OrvOssSDKUpload>();
  thread_ = std::thread(&UploadWorker::Run, this);
}

void UploadWorker::Enqueue(std::string recordingPath) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    inbox_.push_back(std::move(recordingPath));
  }
  wake_.notify_one();
}

void UploadWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    if (thread_.joinable())
      PLUGIN_LOG(LOG_INFO, "stopping: the queue and any checkpoint stay for the next start");
    stopping_ = true;
    // The task returns -6 within the library's stop bound, also when the
    // stop lands between the worker's check and its start.
    if (task_) task_->stopUpload();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  task_.reset();
}

UploadWorker::FileStamp UploadWorker::StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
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
    settings_ = loaded;
    PLUGIN_LOG(LOG_INFO,
               "uploads enabled: endpoint %s, bucket %s, object key \"%s\", limit %lld KiB/s, "
               "%d threads, %lld-byte parts",
               settings_.endpoint.c_str(), settings_.bucket.c_str(), settings_.keyTemplate.c_str(),
               static_cast<long long>(settings_.limitSpeed), settings_.threads,
               static_cast<long long>(settings_.partSize));
  } else {
    PLUGIN_LOG(LOG_WARNING, "uploads disabled: %s", error.c_str());
  }
  settingsOk_ = ok;
  // New settings deserve a fresh try of whatever was refused or failing.
  refused_ = false;
  retryAt_ = Clock::time_point{};
  backoff_ = std::chrono::seconds(0);
}

void UploadWorker::SaveQueue() {
  std::string error;
  if (!SaveUploadQueue(queuePath_, queue_, &error))
    PLUGIN_LOG(LOG_WARNING, "queue not saved: %s", error.c_str());
}

void UploadWorker::AddRecordings(const std::vector<std::string>& paths) {
  bool changed = false;
  for (const std::string& path : paths) {
    if (!settingsOk_) {
      PLUGIN_LOG(LOG_WARNING, "recording %s not queued: uploads are disabled", path.c_str());
      continue;
    }
    if (queue_.size() >= kMaxQueueEntries) {
      PLUGIN_LOG(LOG_WARNING, "recording %s not queued: %zu recordings are waiting already", path.c_str(),
                 queue_.size());
      continue;
    }
    std::string key, error;
    if (!ExpandObjectKey(settings_.keyTemplate, path, std::time(nullptr), &key, &error)) {
      PLUGIN_LOG(LOG_WARNING, "recording %s not queued: %s", path.c_str(), error.c_str());
      continue;
    }
    queue_.push_back({path, key});
    changed = true;
    PLUGIN_LOG(LOG_INFO, "queued %s as %s (%zu waiting)", path.c_str(), key.c_str(), queue_.size());
  }
  if (changed) SaveQueue();
}

// The service's messages do not carry the caller's secret, but an endpoint
// that echoes request headers could; nothing secret reaches the log.
std::string UploadWorker::Redact(std::string text) const {
  for (const std::string* secret : {&settings_.accessKeySecret, &settings_.securityToken}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
      text.replace(at, secret->size(), "***");
  }
  return text;
}

void UploadWorker::UploadFront() {
  QueuedRecording item = queue_.front();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(item.file, ec)) {
    PLUGIN_LOG(LOG_WARNING, "dropped %s from the queue: the file is gone", item.file.c_str());
    queue_.pop_front();
    SaveQueue();
    return;
  }
  std::filesystem::create_directories(checkpointDir_, ec);

  OrvUploadConfig config;
  config.endpoint = settings_.endpoint;
  config.bucket = settings_.bucket;
  config.accessKeyId = settings_.accessKeyId;
  config.accessKeySecret = settings_.accessKeySecret;
  config.securityToken = settings_.securityToken;
  config.objectKey = item.key;
  config.filePath = item.file;
  config.checkpointDir = checkpointDir_;
  config.limitSpeed = settings_.limitSpeed;
  config.threadNum = settings_.threads;
  config.partSize = settings_.partSize;

  Clock::time_point lastReport{};
  OrvMediaUploadProgress progress;
  progress.handler = [&](const OrvUploadPrgInfo& info, void*) {
    listener_->OnProgress(item.file, info.transferredSize, info.totalSize);
    Clock::time_point now = Clock::now();
    if (now - lastReport < kProgressEvery) return;
    lastReport = now;
    PLUGIN_LOG(LOG_INFO, "uploading %s: %.0f%% (%s of %s, %lld KiB/s)", item.key.c_str(),
               info.progress * 100.0, MiB(info.transferredSize).c_str(), MiB(info.totalSize).c_str(),
               static_cast<long long>(info.speed / 1024));
  };

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    task_->reset();
    task_->setProgressHander(progress);
  }
  PLUGIN_LOG(LOG_INFO, "uploading %s to %s/%s", item.file.c_str(), settings_.bucket.c_str(),
             item.key.c_str());
  Clock::time_point began = Clock::now();
  int32_t result = task_->startUpload(config);
  std::string code, message;
  task_->getUploadErrorInfo(code, message);
  code = Redact(code);
  message = Redact(message);
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  switch (result) {
    case 0:
      PLUGIN_LOG(LOG_INFO, "uploaded %s to %s/%s in %.1f s (result 0)", item.file.c_str(),
                 settings_.bucket.c_str(), item.key.c_str(), seconds);
      queue_.pop_front();
      SaveQueue();
      backoff_ = std::chrono::seconds(0);
      break;
    case -6:
      PLUGIN_LOG(LOG_INFO,
                 "upload of %s stopped (result -6); checkpoint and queue kept, it resumes at the "
                 "next start",
                 item.file.c_str());
      return;  // only a quit stops the task
    case -5:
    case -1:
      PLUGIN_LOG(LOG_WARNING,
                 "upload of %s refused (result %d): %s %s; kept in the queue until the settings "
                 "file changes or OBS starts again",
                 item.file.c_str(), result, code.c_str(), message.c_str());
      refused_ = true;
      break;
    default:
      backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kLastRetry);
      PLUGIN_LOG(LOG_WARNING, "upload of %s failed (result %d): %s %s; tried again in %lld s",
                 item.file.c_str(), result, code.c_str(), message.c_str(),
                 static_cast<long long>(backoff_.count()));
      retryAt_ = Clock::now() + backoff_;
      // Others may still go through while this one waits.
      queue_.pop_front();
      queue_.push_back(item);
      SaveQueue();
      break;
  }
  listener_->OnFinished(item.file, item.key, result);
}

void UploadWorker::Run() {
  // An exception leaving this thread would end OBS; the library throws only
  // when memory runs out, and the plugin then gives up uploading instead.
  try {
    RunQueue();
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_ERROR, "uploads stopped: %s; the queue stays for the next start", e.what());
  }
}

void UploadWorker::RunQueue() {
  std::string error;
  if (!LoadUploadQueue(queuePath_, &queue_, &error)) {
    std::string kept = queuePath_ + ".unreadable";
    std::error_code ec;
    std::filesystem::rename(queuePath_, kept, ec);
    PLUGIN_LOG(LOG_WARNING, "queue not read (%s); kept as %s, starting empty", error.c_str(), kept.c_str());
    queue_.clear();
  }
  ReloadSettingsIfChanged();
  if (!queue_.empty()) PLUGIN_LOG(LOG_INFO, "%zu recordings in the queue", queue_.size());

  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    auto ready = [&] {
      return stopping_ || !inbox_.empty() ||
             (settingsOk_ && !refused_ && !queue_.empty() && Clock::now() >= retryAt_);
    };
    Clock::time_point until = Clock::now() + kSettingsPoll;
    if (!refused_ && settingsOk_ && !queue_.empty() && retryAt_ > Clock::now())
      until = std::min(until, retryAt_);
    wake_.wait_until(lock, until, ready);
    if (stopping_) break;
    std::vector<std::string> arrived;
    arrived.swap(inbox_);
    lock.unlock();

    ReloadSettingsIfChanged();
    AddRecordings(arrived);
    if (settingsOk_ && !refused_ && !queue_.empty() && Clock::now() >= retryAt_) UploadFront();

    lock.lock();
  }
  // Recordings that arrived during the quit are kept for the next start.
  std::vector<std::string> arrived;
  arrived.swap(inbox_);
  lock.unlock();
  AddRecordings(arrived);
}

}  // namespace orvobs
