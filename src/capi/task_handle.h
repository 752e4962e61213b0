#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "orvmediaupload/OrvBaseTask.h"
#include "orvmediaupload/orvmediaupload_c.h"

class OrvOssSDKLiveUpload;

// What an orv_task handle points at: one C++ task of a kind fixed at
// creation. Exactly one of upload and download is set.
struct orv_task {
  enum class Kind { kUpload, kLogUpload, kDownload, kToolUpload, kLiveUpload };

  explicit orv_task(Kind taskKind) : kind(taskKind) {}

  const Kind kind;
  std::unique_ptr<OrvBaseUpload> upload;
  std::unique_ptr<OrvBaseDownload> download;
  // The live upload's own calls; the same object as upload, not owned.
  OrvOssSDKLiveUpload* live = nullptr;
  // Set for the whole of a start, so that the calls allowed only between
  // starts can refuse instead of racing with it.
  std::atomic<bool> starting{false};
  // The message of the last start when it ended on an exception the task
  // let through; empty otherwise. Read between starts only, like the task's
  // own error record, which it stands in for.
  std::string startFailure;
};
