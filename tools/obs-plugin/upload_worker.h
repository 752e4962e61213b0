// The plugin's one upload thread: takes finished recordings, keeps them in the
// queue file and uploads them one after another, resuming from checkpoints.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upload_queue.h"
#include "upload_settings.h"

class OrvOssSDKUpload;

namespace orvobs {

// What the worker tells the host about; called on the worker thread.
class UploadListener {
 public:
  virtual ~UploadListener() = default;
  virtual void OnProgress(const std::string& file, int64_t transferred, int64_t total) = 0;
  virtual void OnFinished(const std::string& file, const std::string& key, int32_t result) = 0;
};

// Thread rule: Enqueue, Start and Stop may be called from any one host
// thread (OBS's UI thread); everything else runs on the worker thread.
class UploadWorker {
 public:
  // configDir holds settings.json, queue.json and checkpoints/; listener
  // must outlive the worker.
  UploadWorker(std::string configDir, UploadListener* listener);
  ~UploadWorker();  // Stop()
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  // Loads the settings and the queue and starts uploading what it holds.
  void Start();
  // Hands a finished recording to the worker; it is queued on disk there.
  void Enqueue(std::string recordingPath);
  // Stops a running upload (its checkpoint and the queue stay) and joins the
  // thread. It waits for the library's stop, never for the network.
  void Stop();

 private:
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp& o) const {
      return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
             mtimeNs == o.mtimeNs;
    }
  };
  using Clock = std::chrono::steady_clock;

  void Run();
  void RunQueue();
  void ReloadSettingsIfChanged();
  void AddRecordings(const std::vector<std::string>& paths);
  void UploadFront();
  void SaveQueue();
  std::string Redact(std::string text) const;
  static FileStamp StampOf(const std::string& path);

  const std::string configDir_;
  const std::string settingsPath_;
  const std::string queuePath_;
  const std::string checkpointDir_;
  UploadListener* const listener_;

  std::thread thread_;
  std::mutex mutex_;  // guards the members below up to the worker-only ones
  std::condition_variable wake_;
  std::vector<std::string> inbox_;
  bool stopping_ = false;
  std::unique_ptr<OrvOssSDKUpload> task_;  // created by Start; stopUpload may come from Stop

  // Worker thread only.
  std::deque<QueuedRecording> queue_;
  bool settingsOk_ = false;
  UploadSettings settings_;
  FileStamp settingsStamp_;
  bool settingsChecked_ = false;
  bool refused_ = false;  // credentials refused: wait for new settings or a restart
  Clock::time_point retryAt_{};
  std::chrono::seconds backoff_{0};
};

}  // namespace orvobs
