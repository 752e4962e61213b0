// The plugin's upload thread: takes the queued recordings one after another
// and uploads them, resuming from checkpoints; beside it a small thread that
// follows the settings file, so that new settings and a new limit take
// effect at once, the limit also on the upload that runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "credentials_command.h"
#include "recording_queue.h"
#include "upload_queue.h"
#include "upload_settings.h"

class OrvOssSDKUpload;

namespace orvobs {

// What the worker tells the host about; called on the worker's threads.
class UploadListener {
 public:
  virtual ~UploadListener() = default;
  virtual void OnProgress(const std::string& file, int64_t transferred, int64_t total) = 0;
  virtual void OnFinished(const std::string& file, const std::string& key, int32_t result) = 0;
};

// Thread rule: the public methods are called from OBS's UI thread (queue()
// from any); everything else runs on the worker's own two threads.
class UploadWorker {
 public:
  // configDir holds settings.json, queue.json and checkpoints/; listener
  // must outlive the worker.
  UploadWorker(std::string configDir, UploadListener* listener);
  ~UploadWorker();  // Stop()
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  // Loads the queue, then follows the settings and uploads what is queued.
  void Start();
  // A recording stopped at stoppedAt (Unix seconds): it is in the queue file
  // when this returns, whatever the settings or the upload thread are doing.
  void RecordingStopped(const std::string& path, int64_t stoppedAt);
  // OBS quits while recording path; it finishes the file on its way down.
  void RecordingRunningAtQuit(const std::string& path, int64_t now);
  // The settings file was replaced (the dialog saved): read it now.
  void SettingsChanged();
  // Something in the queue changed (retry, remove): look at it now.
  void Wake();
  // Stops a running upload (its checkpoint and the queue stay) and joins the
  // threads. It waits for the library's stop, never for the network.
  void Stop();

  RecordingQueue& queue() { return queue_; }
  const std::string& settingsPath() const { return settingsPath_; }
  const std::string& checkpointDir() const { return checkpointDir_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct FileStamp {
    bool exists = false;
    RecordingIdentity identity;
    bool operator==(const FileStamp& o) const { return exists == o.exists && identity == o.identity; }
  };

  void RunUploads();
  void RunSettingsWatch();
  void ReloadSettingsIfChanged();
  void UploadTurn(const QueueTurn& turn, const UploadSettings& settings);
  bool ResolveCredentials(const UploadSettings& settings, bool renew, Credentials* out, std::string* error);
  std::chrono::seconds NextBackoff();
  static FileStamp StampOf(const std::string& path);

  const std::string configDir_;
  const std::string settingsPath_;
  const std::string checkpointDir_;
  UploadListener* const listener_;
  RecordingQueue queue_;

  std::thread uploads_;
  std::thread watch_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards the members below up to the upload-thread-only ones
  std::condition_variable wakeUploads_;
  std::condition_variable wakeWatch_;
  bool started_ = false;
  bool wakePending_ = false;    // the queue changed; the upload thread looks
  bool settingsDirty_ = false;  // the dialog saved; the watch reads at once
  bool settingsOk_ = false;
  UploadSettings settings_;
  uint64_t settingsGeneration_ = 0;
  bool uploading_ = false;
  int64_t appliedLimit_ = 0;  // per connection, of the running upload
  std::unique_ptr<OrvOssSDKUpload>
      task_;  // created by Start; stopUpload and setTrafficLimit come from other threads

  // Settings-watch thread only.
  FileStamp settingsStamp_;
  bool settingsChecked_ = false;

  // Upload thread only.
  uint64_t seenGeneration_ = 0;
  std::chrono::seconds backoff_{0};
  Credentials credentials_;      // from the command; empty until it ran
  std::string credentialsFrom_;  // the command that gave them
};

}  // namespace orvobs
