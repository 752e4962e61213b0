// The task functions of the C interface: each checks its arguments, then
// forwards to the C++ task inside GuardedCall.

#include <new>
#include <string>

#include "capi/call_guard.h"
#include "capi/conversions.h"
#include "capi/task_handle.h"
#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "orvmediaupload/orvmediaupload_c.h"
#include "sdk/start_trust.h"
#include "sdk/unexpected_failure.h"

namespace {

using orv::capi::GuardedCall;

// Makes the handle and the C++ task that fits its kind. *out is set to null before anything can
// fail, so after an error the caller holds a null handle, which orv_task_destroy accepts.
int32_t CreateTask(orv_task::Kind kind, orv_task** out) {
  if (out == nullptr) return ORV_INVALID_ARGUMENT;
  *out = nullptr;
  return GuardedCall([&] {
    // The unique_ptr owns the handle until release(), so when the allocation of the inner task
    // throws, the handle is freed as well.
    std::unique_ptr<orv_task> task(new orv_task(kind));
    switch (kind) {
      case orv_task::Kind::kUpload:
      case orv_task::Kind::kLogUpload:
        task->upload.reset(new OrvOssSDKUpload());
        break;
      case orv_task::Kind::kToolUpload:
        task->upload.reset(new OrvOssUtilUpload());
        break;
      case orv_task::Kind::kDownload:
        task->download.reset(new OrvOssSDKDownload());
        break;
      case orv_task::Kind::kLiveUpload: {
        std::unique_ptr<OrvOssSDKLiveUpload> live(new OrvOssSDKLiveUpload());
        // The typed pointer is taken before ownership moves to upload, whose base type is not used
        // to reach finish and abandon. It stays valid exactly as long as upload holds this object.
        task->live = live.get();
        task->upload = std::move(live);
        break;
      }
    }
    *out = task.release();
    return ORV_OK;
  });
}

// Clears the start mark however the start ends.
class StartMark {
 public:
  // Make one only after the exchange in orv_task_start has won the mark. The destructor clears it
  // unconditionally, so a mark object in a refused start would unmark the start that is still
  // running.
  explicit StartMark(orv_task* task) : task_(task) {}
  ~StartMark() { task_->starting.store(false); }
  StartMark(const StartMark&) = delete;
  StartMark& operator=(const StartMark&) = delete;

 private:
  orv_task* task_;
};

int32_t StartTask(orv_task* task, const OrvUploadConfig& job) {
  switch (task->kind) {
    // Log uploads and plain uploads are created with the same class; this call is the point where
    // the two kinds part.
    case orv_task::Kind::kLogUpload:
      return task->upload->startUploadForLog(job);
    case orv_task::Kind::kUpload:
    case orv_task::Kind::kToolUpload:
    case orv_task::Kind::kLiveUpload:
      return task->upload->startUpload(job);
    case orv_task::Kind::kDownload:
      return task->download->startDownload(job);
  }
  // Each Kind returns from the switch, so only a value outside the enum would get here.
  return ORV_INTERNAL_ERROR;
}

// Serves both error getters; wantCode picks the code or the message. A null buffer with size 0
// asks only for the length.
int32_t ReadError(orv_task* task, bool wantCode, char* buffer, uint32_t size, uint32_t* needed) {
  if (task == nullptr) return ORV_INVALID_ARGUMENT;
  // The task writes its error record outside its lock while a start runs.
  if (task->starting.load()) return ORV_BUSY;
  return GuardedCall([&] {
    // A start that ended on an exception takes precedence over the task's own record, which that
    // start may not have filled in. It stays in force until the next start clears it.
    if (!task->startFailure.empty()) {
      return orv::capi::CopyText(wantCode ? orv::sdk::kUnexpectedFailureCode : task->startFailure, buffer,
                                 size, needed);
    }
    std::string code;
    std::string message;
    if (task->upload) {
      // The getter's return value is not needed: a task without a record, such as the base class
      // with its -1, leaves both strings empty, and CopyText then reports a needed size of 1.
      task->upload->getUploadErrorInfo(code, message);
    } else {
      task->download->getDownloadErrorInfo(code, message);
    }
    return orv::capi::CopyText(wantCode ? code : message, buffer, size, needed);
  });
}

}  // namespace

extern "C" {

ORV_API int32_t ORV_CALL orv_upload_create(orv_task** task) {
  return CreateTask(orv_task::Kind::kUpload, task);
}

ORV_API int32_t ORV_CALL orv_log_upload_create(orv_task** task) {
  return CreateTask(orv_task::Kind::kLogUpload, task);
}

ORV_API int32_t ORV_CALL orv_download_create(orv_task** task) {
  return CreateTask(orv_task::Kind::kDownload, task);
}

ORV_API int32_t ORV_CALL orv_tool_upload_create(orv_task** task) {
  return CreateTask(orv_task::Kind::kToolUpload, task);
}

ORV_API int32_t ORV_CALL orv_live_upload_create(orv_task** task) {
  return CreateTask(orv_task::Kind::kLiveUpload, task);
}

ORV_API int32_t ORV_CALL orv_live_upload_finish(orv_task* task) {
  // Other kinds leave live null, so this check also refuses a handle that is not a live upload.
  if (task == nullptr || task->live == nullptr) return ORV_INVALID_ARGUMENT;
  return GuardedCall([&] { return task->live->finish(); });
}

ORV_API int32_t ORV_CALL orv_live_upload_abandon(orv_task* task) {
  if (task == nullptr || task->live == nullptr) return ORV_INVALID_ARGUMENT;
  return GuardedCall([&] { return task->live->abandon(); });
}

ORV_API int32_t ORV_CALL orv_task_destroy(orv_task* task) {
  if (task == nullptr) return ORV_OK;
  // After ORV_BUSY the handle still exists and remains the caller's to destroy once the start has
  // returned.
  if (task->starting.load()) return ORV_BUSY;
  return GuardedCall([&] {
    delete task;
    return ORV_OK;
  });
}

ORV_API int32_t ORV_CALL orv_task_set_progress(orv_task* task, orv_progress_fn callback, void* user) {
  if (task == nullptr) return ORV_INVALID_ARGUMENT;
  if (task->starting.load()) return ORV_BUSY;
  return GuardedCall([&] {
    // Built before the task is touched, so running out of memory here leaves the earlier handler
    // in place.
    OrvMediaUploadProgress handler = orv::capi::ToTaskHandler(callback, user);
    if (task->upload) {
      task->upload->setProgressHander(std::move(handler));
    } else {
      task->download->setProgressHander(std::move(handler));
    }
    return ORV_OK;
  });
}

ORV_API int32_t ORV_CALL orv_task_start(orv_task* task, const orv_config* config) {
  if (task == nullptr) return ORV_INVALID_ARGUMENT;
  // Tests and sets in one atomic step: of two threads starting the same task, one reads false and
  // goes on, the other reads true. The refused one returns before StartMark exists and so leaves
  // the mark alone.
  if (task->starting.exchange(true)) return ORV_BUSY;
  StartMark mark(task);
  // A failure kept from an earlier start would otherwise hide this start's error record in
  // ReadError.
  task->startFailure.clear();
  // A start's failures are results: anything a task lets through but
  // running out of memory (which leaves the task usable) ends the transfer
  // with ORV_FAILED and a message saying what failed.
  try {
    OrvUploadConfig job;
    const int32_t converted = orv::capi::ToTaskConfig(config, &job);
    // A null or too small record has to end here, since CaFileOf reads config without a null
    // check.
    if (converted != ORV_OK) return converted;
    // The task looks itself up by its own address, that of the whole object.
    const void* started = task->upload ? dynamic_cast<const void*>(task->upload.get())
                                       : dynamic_cast<const void*>(task->download.get());
    // A named local, so that it lives until StartTask has returned. It is destroyed on leaving the
    // try block, before mark clears starting, so its cleanup is over when another start can get
    // in.
    orv::sdk::ScopedStartCaFile caFile(started, orv::capi::CaFileOf(config));
    return StartTask(task, job);
  } catch (const std::bad_alloc&) {
    return ORV_OUT_OF_MEMORY;
  } catch (...) {
    // Building the message can itself throw, and this function has no GuardedCall around it; the
    // inner try keeps that second exception from reaching the C caller.
    try {
      task->startFailure = orv::sdk::UnexpectedFailureMessage("transfer");
    } catch (...) {
      return ORV_OUT_OF_MEMORY;
    }
    return ORV_FAILED;
  }
}

ORV_API int32_t ORV_CALL orv_task_stop(orv_task* task) {
  if (task == nullptr) return ORV_INVALID_ARGUMENT;
  // starting is not consulted here, because a stop has to get through while another thread is
  // blocked in orv_task_start.
  return GuardedCall(
      [&] { return task->upload ? task->upload->stopUpload() : task->download->stopDownload(); });
}

ORV_API int32_t ORV_CALL orv_task_reset(orv_task* task) {
  if (task == nullptr) return ORV_INVALID_ARGUMENT;
  return GuardedCall([&] {
    if (task->upload) {
      task->upload->reset();
    } else {
      task->download->reset();
    }
    return ORV_OK;
  });
}

ORV_API int32_t ORV_CALL orv_task_set_traffic_limit(orv_task* task, uint64_t limit_kib) {
  if (task == nullptr) return ORV_INVALID_ARGUMENT;
  return GuardedCall([&] {
    if (task->upload) {
      task->upload->setTrafficLimit(limit_kib);
    } else {
      task->download->setTrafficLimit(limit_kib);
    }
    return ORV_OK;
  });
}

// Callers usually call twice, as Task::Text does: first with a null buffer and size 0 to learn
// needed, then with a buffer of that size.
ORV_API int32_t ORV_CALL orv_task_error_code(orv_task* task, char* buffer, uint32_t size, uint32_t* needed) {
  return ReadError(task, true, buffer, size, needed);
}

ORV_API int32_t ORV_CALL orv_task_error_message(orv_task* task, char* buffer, uint32_t size,
                                                uint32_t* needed) {
  return ReadError(task, false, buffer, size, needed);
}

}  // extern "C"
