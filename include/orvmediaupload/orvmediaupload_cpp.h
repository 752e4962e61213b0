/* A header-only C++ face of the plain C interface (orvmediaupload_c.h), for
 * C++ hosts whose compiler cannot use the library's C++ classes: those carry
 * the C++ ABI of the compiler the library was built with (mingw's GCC for
 * the Windows DLL), while everything here compiles in the host and crosses
 * into the library only through the C functions. C++11 or later; no
 * exceptions of its own (std::bad_alloc from std::string or std::function
 * aside), results are values.
 *
 *   orvmediaupload::Library library;           // start ... stop
 *   orvmediaupload::Task task(orvmediaupload::Task::kUpload);
 *   task.setProgressHandler([](const orvmediaupload::Progress& p) { ... });
 *   orvmediaupload::Config config;
 *   config.endpoint = "https://oss-cn-hangzhou.aliyuncs.com";
 *   ...
 *   orvmediaupload::Result result = task.start(config);  // blocks
 *   if (!result.ok()) fprintf(stderr, "%s: %s\n", result.errorCode.c_str(), result.message.c_str());
 *
 * Threads are the C interface's: start blocks on the host's thread; stop,
 * reset and setTrafficLimit may come from any other thread while it runs;
 * setProgressHandler and the destructor only while no start runs. The
 * progress handler runs on a transfer thread of the library (on the start's
 * own thread for the tool upload), one call at a time.
 */
#ifndef ORVMEDIAUPLOAD_ORVMEDIAUPLOAD_CPP_H
#define ORVMEDIAUPLOAD_ORVMEDIAUPLOAD_CPP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "orvmediaupload/orvmediaupload_c.h"

namespace orvmediaupload {

/* The library's start and stop around every task of the process. */
class Library {
 public:
  Library() : result_(orv_library_start()) {}
  ~Library() {
    if (result_ == ORV_OK) orv_library_stop();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool started() const { return result_ == ORV_OK; }
  static std::string version() { return orv_version(); }

 private:
  int32_t result_;
};

/* One transfer job; empty strings are unset. See orv_config for which
 * fields each kind of task requires. */
struct Config {
  std::string endpoint; /* "https://oss-cn-hangzhou.aliyuncs.com"; no scheme means https */
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
  std::string bucket;
  std::string objectKey;
  std::string filePath;         /* the local file an upload reads */
  std::string downloadFilePath; /* the local file a download creates */
  std::string checkpointDir;    /* where resumable transfers keep their checkpoints */
  std::string stsRegion;
  std::string caFile; /* PEM CA certificates trusted beside the system's store; see orv_config.ca_file */
  int32_t threadNum = 0;     /* parallel parts; 0: 3 */
  int64_t partSize = 0;      /* bytes; 0: 8 MiB */
  int64_t limitSpeedKiB = 0; /* KiB/s per connection; 0: unlimited */
};

struct Progress {
  int64_t transferredBytes;
  int64_t totalBytes;
  int64_t speedBytesPerSecond;
  int64_t remainingSeconds;
  double fraction; /* 0.0 .. 1.0 */
};

/* What a start ended with: the ORV_* code and, when it is not ORV_OK, the
 * error code and message the task kept. */
struct Result {
  int32_t code = ORV_OK;
  std::string errorCode;
  std::string message;

  bool ok() const { return code == ORV_OK; }
  bool stopped() const { return code == ORV_STOPPED; }
  bool credentialsRejected() const { return code == ORV_CREDENTIALS_REJECTED; }
  /* "the transfer was stopped", ... */
  const char* text() const { return orv_result_text(code); }
};

using ProgressHandler = std::function<void(const Progress&)>;

/* A task owns its C handle; it is moved, never copied. */
class Task {
 public:
  enum Kind { kUpload, kLogUpload, kDownload, kToolUpload };

  /* valid() is false when the library could not make the task. */
  explicit Task(Kind kind) : state_(new State()) {
    switch (kind) {
      case kUpload:
        orv_upload_create(&state_->task);
        break;
      case kLogUpload:
        orv_log_upload_create(&state_->task);
        break;
      case kDownload:
        orv_download_create(&state_->task);
        break;
      case kToolUpload:
        orv_tool_upload_create(&state_->task);
        break;
    }
  }
  ~Task() {
    if (state_) orv_task_destroy(state_->task);
  }
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (state_) orv_task_destroy(state_->task);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool valid() const { return state_ && state_->task != nullptr; }

  /* An empty handler silences reports. The handler must not throw: an
   * exception is caught at the library's edge and stops the transfer. Only
   * while no start runs (ORV_BUSY otherwise). */
  int32_t setProgressHandler(ProgressHandler handler) {
    if (!valid()) return ORV_INVALID_ARGUMENT;
    const bool any = static_cast<bool>(handler);
    const int32_t rc =
        orv_task_set_progress(state_->task, any ? &Task::OnProgress : nullptr, any ? state_.get() : nullptr);
    if (rc == ORV_OK) state_->handler = std::move(handler);
    return rc;
  }

  /* Runs the transfer and returns when it has ended. A stopped upload or
   * download resumes from its checkpoint when started again. */
  Result start(const Config& config) {
    Result result;
    if (!valid()) {
      result.code = ORV_INVALID_ARGUMENT;
      return result;
    }
    /* Zeroed first: a field of orv_config that this face does not set stays
     * unset rather than undefined. */
    orv_config record = orv_config();
    record.struct_size = sizeof record;
    record.thread_num = config.threadNum;
    record.limit_speed_kib = config.limitSpeedKiB;
    record.part_size = config.partSize;
    record.access_key_id = config.accessKeyId.c_str();
    record.access_key_secret = config.accessKeySecret.c_str();
    record.security_token = config.securityToken.c_str();
    record.endpoint = config.endpoint.c_str();
    record.bucket = config.bucket.c_str();
    record.object_key = config.objectKey.c_str();
    record.file_path = config.filePath.c_str();
    record.checkpoint_dir = config.checkpointDir.c_str();
    record.download_file_path = config.downloadFilePath.c_str();
    record.sts_region = config.stsRegion.c_str();
    record.ca_file = config.caFile.c_str();
    result.code = orv_task_start(state_->task, &record);
    if (result.code != ORV_OK) {
      result.errorCode = Text(&orv_task_error_code);
      result.message = Text(&orv_task_error_message);
    }
    return result;
  }

  /* Any thread: the running start returns ORV_STOPPED soon. A stop made
   * while no start runs makes the next start return ORV_STOPPED at once,
   * unless reset() clears it first. */
  int32_t stop() { return valid() ? orv_task_stop(state_->task) : ORV_INVALID_ARGUMENT; }
  int32_t reset() { return valid() ? orv_task_reset(state_->task) : ORV_INVALID_ARGUMENT; }
  /* KiB/s per connection, 0 for none; a running upload or download slows at once. */
  int32_t setTrafficLimit(uint64_t limitKiB) {
    return valid() ? orv_task_set_traffic_limit(state_->task, limitKiB) : ORV_INVALID_ARGUMENT;
  }

 private:
  // On the heap, so that the library's user pointer stays valid when the
  // Task is moved.
  struct State {
    orv_task* task = nullptr;
    ProgressHandler handler;
  };
  typedef int32_t(ORV_CALL* TextFunction)(orv_task*, char*, uint32_t, uint32_t*);

  std::string Text(TextFunction read) const {
    uint32_t needed = 0;
    read(state_->task, nullptr, 0, &needed);
    if (needed <= 1) return std::string();
    std::string text(needed, '\0');
    if (read(state_->task, &text[0], needed, &needed) != ORV_OK) return std::string();
    text.resize(needed - 1);
    return text;
  }

  static void ORV_CALL OnProgress(const orv_progress* progress, void* user) {
    State* state = static_cast<State*>(user);
    Progress report;
    report.transferredBytes = progress->transferred_bytes;
    report.totalBytes = progress->total_bytes;
    report.speedBytesPerSecond = progress->speed_bytes_per_second;
    report.remainingSeconds = progress->remaining_seconds;
    report.fraction = progress->progress_ppm / 1e6;
    // No exception may unwind into the library's C frames.
    try {
      state->handler(report);
    } catch (...) {
      orv_task_stop(state->task);
    }
  }

  std::unique_ptr<State> state_;
};

}  // namespace orvmediaupload

#endif /* ORVMEDIAUPLOAD_ORVMEDIAUPLOAD_CPP_H */
