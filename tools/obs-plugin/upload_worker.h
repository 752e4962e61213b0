// The plugin's upload threads: one takes the stopped recordings of the queue
// one after another and uploads them, resuming from checkpoints; one more
// per recording that is uploaded while OBS writes it (a live upload, which
// completes moments after the recording stops); and a small thread that
// follows the settings file, so that new settings and a new limit take
// effect at once, the limit also on the uploads that run, and that sees the
// files a split recording leaves behind complete.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "credentials_command.h"
#include "recording_queue.h"
#include "upload_queue.h"
#include "upload_settings.h"

class OrvBaseUpload;

namespace orvobs {

// What the worker tells the host about; called on the worker's threads.
class UploadListener {
 public:
  virtual ~UploadListener() = default;
  virtual void OnProgress(const std::string& file, int64_t transferred, int64_t total) = 0;
  virtual void OnFinished(const std::string& file, const std::string& key, int32_t result) = 0;
};

// Thread rule: the public methods are called from OBS's threads (the UI
// thread, and the recording output's for RecordingSplit; queue() from any);
// everything else runs on the worker's own threads.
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
  // OBS begins to write path at startedAt (Unix seconds): it is in the queue
  // file when this returns, and with uploads set to live its live upload
  // begins.
  void RecordingStarted(const std::string& path, int64_t startedAt);
  // The recording goes on in nextPath from `at`: the file before it is
  // complete once OBS's muxer has closed it, which it does a moment later.
  void RecordingSplit(const std::string& nextPath, int64_t at);
  // The recording's last file, path, is complete at stoppedAt: it is in the
  // queue file with its identity when this returns, whatever the settings or
  // the upload threads are doing.
  void RecordingStopped(const std::string& path, int64_t stoppedAt);
  // OBS quits while recording path; it finishes the file on its way down.
  void RecordingRunningAtQuit(const std::string& path, int64_t now);
  // The settings file was replaced (the dialog saved): read it now.
  void SettingsChanged();
  // Something in the queue changed (retry, remove): look at it now.
  void Wake();
  // Stops the running uploads (their checkpoints and the queue stay) and
  // joins the threads. It waits for the library's stop, never for the network.
  void Stop();

  RecordingQueue& queue() { return queue_; }
  const std::string& settingsPath() const { return settingsPath_; }
  const std::string& checkpointDir() const { return checkpointDir_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct LiveRecording;
  struct Split;
  class Backoff;
  struct Transfer;
  enum class TransferEnd { kUploaded, kStopped, kRefused, kRetry };

  void RunUploads();
  void RunHousekeeping();
  void ReloadSettingsIfChanged();
  void CompleteSplits(bool all);
  void NoteUnseenRecordings();
  void ReapLiveThreads();
  void UploadTurn(const QueueTurn& turn, const UploadSettings& settings);
  void RunLive(LiveRecording* live);
  bool WaitForFile(LiveRecording* live, RecordingIdentity* seen);
  // The recording's file is complete: queued as stopped, its live upload told.
  void CompleteRecording(const std::string& path, int64_t stoppedAt);
  TransferEnd RunTransfer(const Transfer& job, const UploadSettings& settings, Backoff* backoff,
                          std::string* failure, std::chrono::seconds* wait);
  bool ResolveCredentials(const UploadSettings& settings, bool renew, Credentials* out, std::string* error);
  // Gives every running upload its share of the limit (joining: the one
  // that is about to start, if any); under mutex_.
  void ApplyLimitsLocked(const UploadSettings& settings, const OrvBaseUpload* joining);

  const std::string configDir_;
  const std::string settingsPath_;
  const std::string checkpointDir_;
  UploadListener* const listener_;
  RecordingQueue queue_;

  std::thread uploads_;
  std::thread housekeeping_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards the members below up to the thread-only ones
  std::condition_variable wakeUploads_;
  std::condition_variable wakeHousekeeping_;
  std::condition_variable wakeLive_;
  bool started_ = false;
  bool wakePending_ = false;    // the queue changed; the upload thread looks
  bool settingsDirty_ = false;  // the dialog saved; the watch reads at once
  bool settingsOk_ = false;
  UploadSettings settings_;
  uint64_t settingsGeneration_ = 0;
  // Every start that runs, for the quit's stop and the limit's share.
  std::vector<OrvBaseUpload*> running_;
  int64_t appliedLimit_ = 0;   // per connection, of the running uploads
  std::string recordingNow_;   // the file OBS writes, while it records
  std::vector<Split> splits_;  // files of a split recording not yet closed
  std::list<std::unique_ptr<LiveRecording>> lives_;

  // Guards the credentials a command gave, which every upload thread uses.
  std::mutex credentialsMutex_;
  Credentials credentials_;      // from the command; empty until it ran
  std::string credentialsFrom_;  // the command that gave them

  // Housekeeping thread only.
  RecordingIdentity settingsStamp_;
  bool settingsExists_ = false;
  bool settingsChecked_ = false;

  // Upload thread only.
  uint64_t seenGeneration_ = 0;
  std::unique_ptr<Backoff> backoff_;
};

}  // namespace orvobs
