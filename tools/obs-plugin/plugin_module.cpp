// OBS Studio module: uploads every recording with OrvMediaUpload, once it
// has stopped or while OBS writes it.
//
// OBS calls the frontend events on its UI thread, and a split recording's
// "file_changed" on its output's thread; nothing here blocks either on the
// network. Uploads run on the worker's threads, the queue and the
// checkpoints live in this module's config folder, and a quit stops the
// running uploads so that the next start resumes them.

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <orvmediaupload/OrvMediaUpload.h>
#include <util/bmem.h>

#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "plugin_log.h"
#include "settings_window.h"
#include "upload_worker.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE(ORV_PLUGIN_NAME, "en-US")

namespace {

// Other plugins and scripts may follow the uploads through OBS's global
// signal handler.
constexpr const char kProgressSignal[] =
    "void recording_upload_progress(string file, int transferred, int total)";
constexpr const char kFinishedSignal[] =
    "void recording_upload_finished(string file, string key, int result)";
// What OBS's file muxer says when a split recording goes on in a new file.
constexpr const char kFileChangedSignal[] = "file_changed";

class SignalListener : public orvobs::UploadListener {
 public:
  void OnProgress(const std::string& file, int64_t transferred, int64_t total) override {
    calldata_t data = {};
    calldata_set_string(&data, "file", file.c_str());
    calldata_set_int(&data, "transferred", transferred);
    calldata_set_int(&data, "total", total);
    signal_handler_signal(obs_get_signal_handler(), "recording_upload_progress", &data);
    calldata_free(&data);
  }
  void OnFinished(const std::string& file, const std::string& key, int32_t result) override {
    calldata_t data = {};
    calldata_set_string(&data, "file", file.c_str());
    calldata_set_string(&data, "key", key.c_str());
    calldata_set_int(&data, "result", result);
    signal_handler_signal(obs_get_signal_handler(), "recording_upload_finished", &data);
    calldata_free(&data);
  }
};

SignalListener g_listener;
std::unique_ptr<orvobs::UploadWorker> g_worker;
// The recording output while it records, held so that its split signal can
// be let go of at the stop.
obs_output_t* g_recording = nullptr;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string ConfigFolder() {
  char* path = obs_module_config_path("");
  std::string folder = path != nullptr ? path : "";
  bfree(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// On the output's thread; an exception must not unwind into libobs.
void OnFileChanged(void*, calldata_t* data) {
  try {
    const char* next = calldata_string(data, "next_file");
    if (next != nullptr && *next != '\0') g_worker->RecordingSplit(next, Now());
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_ERROR, "the next file of the recording not handled: %s", e.what());
  }
}

// The file the recording output writes: its muxer names it in "path" while
// it runs; only after the stop does OBS answer "last recording".
std::string RecordingPath(obs_output_t* output) {
  obs_data_t* settings = obs_output_get_settings(output);
  const char* path = settings != nullptr ? obs_data_get_string(settings, "path") : nullptr;
  std::string file = path != nullptr ? path : "";
  obs_data_release(settings);
  return file;
}

void FollowRecording() {
  obs_output_t* output = obs_frontend_get_recording_output();
  if (output == nullptr) {
    PLUGIN_LOG(LOG_WARNING, "a recording started but OBS names no output for it");
    return;
  }
  std::string path = RecordingPath(output);
  if (path.empty()) {
    PLUGIN_LOG(LOG_WARNING, "a recording started but OBS names no file for it");
    obs_output_release(output);
    return;
  }
  signal_handler_connect(obs_output_get_signal_handler(output), kFileChangedSignal, &OnFileChanged, nullptr);
  g_recording = output;
  g_worker->RecordingStarted(path, Now());
}

void UnfollowRecording() {
  if (g_recording == nullptr) return;
  signal_handler_disconnect(obs_output_get_signal_handler(g_recording), kFileChangedSignal, &OnFileChanged,
                            nullptr);
  obs_output_release(g_recording);
  g_recording = nullptr;
}

// A quit during a recording never brings RECORDING_STOPPED; OBS finishes the
// file on its way down, so it is kept for the next start.
void KeepActiveRecording() {
  if (!obs_frontend_recording_active()) return;
  obs_output_t* output = obs_frontend_get_recording_output();
  if (output == nullptr) return;
  std::string path = RecordingPath(output);
  if (!path.empty()) {
    g_worker->RecordingRunningAtQuit(path, Now());
  } else {
    PLUGIN_LOG(LOG_WARNING, "OBS quits while recording, and names no file for it");
  }
  obs_output_release(output);
}

void HandleFrontendEvent(enum obs_frontend_event event) {
  switch (event) {
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      g_worker->Start();
      break;
    case OBS_FRONTEND_EVENT_RECORDING_STARTED:
      UnfollowRecording();
      FollowRecording();
      break;
    case OBS_FRONTEND_EVENT_RECORDING_STOPPED: {
      UnfollowRecording();
      char* path = obs_frontend_get_last_recording();
      if (path != nullptr && *path != '\0') {
        // Queued on disk before this returns: a crash of OBS a moment later
        // must not lose the recording.
        g_worker->RecordingStopped(path, Now());
      } else {
        PLUGIN_LOG(LOG_WARNING, "a recording stopped but OBS names no file for it");
      }
      bfree(path);
      break;
    }
    case OBS_FRONTEND_EVENT_EXIT:
      // Before OBS tears down its outputs and modules: stop now so the quit
      // never waits on the network.
      orvobs::CloseSettingsWindow();
      UnfollowRecording();
      KeepActiveRecording();
      g_worker->Stop();
      break;
    default:
      break;
  }
}

// An exception must not unwind into OBS's C code; the library throws only
// when memory runs out.
void OnFrontendEvent(enum obs_frontend_event event, void*) {
  try {
    HandleFrontendEvent(event);
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_ERROR, "frontend event %d not handled: %s", static_cast<int>(event), e.what());
  }
}

}  // namespace

bool obs_module_load(void) {
  std::string folder = ConfigFolder();
  if (folder.empty()) {
    PLUGIN_LOG(LOG_WARNING, "no config folder for this module; uploads disabled");
    return true;
  }
  StartOssSDK();
  signal_handler_add(obs_get_signal_handler(), kProgressSignal);
  signal_handler_add(obs_get_signal_handler(), kFinishedSignal);
  g_worker = std::make_unique<orvobs::UploadWorker>(folder, &g_listener);
  obs_frontend_add_event_callback(&OnFrontendEvent, nullptr);
  if (orvobs::AddSettingsWindow(g_worker.get())) {
    PLUGIN_LOG(LOG_INFO,
               "loaded; settings under Tools > %s and in %s/settings.json, checkpoints in %s/checkpoints",
               obs_module_text("ToolsMenu"), folder.c_str(), folder.c_str());
  } else {
    PLUGIN_LOG(LOG_INFO, "loaded; settings in %s/settings.json, checkpoints in %s/checkpoints",
               folder.c_str(), folder.c_str());
  }
  // The library logs above OBS's info level, which OBS writes only when verbose.
  PLUGIN_LOG(LOG_INFO, "the upload library's own lines appear in this log when OBS runs with --verbose");
  return true;
}

void obs_module_unload(void) {
  if (!g_worker) return;
  obs_frontend_remove_event_callback(&OnFrontendEvent, nullptr);
  // Normally gone at EXIT already; it uses the worker, so it goes first.
  orvobs::CloseSettingsWindow();
  UnfollowRecording();
  g_worker.reset();
  StopOssSDK();
  PLUGIN_LOG(LOG_INFO, "unloaded");
}

const char* obs_module_name(void) { return "OrvMediaUpload recording upload"; }
const char* obs_module_description(void) {
  return "Uploads each recording to object storage, while it is recorded or once it stops.";
}
