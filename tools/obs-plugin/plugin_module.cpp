// OBS Studio module: uploads every finished recording with OrvMediaUpload.
//
// OBS calls the frontend events on its UI thread; nothing here blocks it on
// the network. Uploads run on the worker's thread, the queue and the
// checkpoints live in this module's config folder, and a quit stops the
// running upload so that the next start resumes it.

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <orvmediaupload/OrvMediaUpload.h>
#include <util/bmem.h>

#include <QMainWindow>
#include <QPointer>

#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "plugin_log.h"
#include "plugin_text.h"
#include "settings_dialog.h"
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
// Parented to OBS's main window, which may delete it first; QPointer notices.
QPointer<orvobs::SettingsDialog> g_dialog;

void OpenSettingsDialog(void*) {
  try {
    if (!g_worker) return;
    if (g_dialog.isNull()) {
      auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
      g_dialog = new orvobs::SettingsDialog(g_worker.get(), main);
    } else {
      g_dialog->LoadFromFile();
    }
    g_dialog->show();
    g_dialog->raise();
    g_dialog->activateWindow();
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_ERROR, "the settings window did not open: %s", e.what());
  }
}

std::string ConfigFolder() {
  char* path = obs_module_config_path("");
  std::string folder = path != nullptr ? path : "";
  bfree(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A quit during a recording never brings RECORDING_STOPPED; OBS finishes the
// file on its way down, so it is queued now for the next start.
void EnqueueActiveRecording() {
  if (!obs_frontend_recording_active()) return;
  obs_output_t* output = obs_frontend_get_recording_output();
  if (output == nullptr) return;
  // The file muxer names its file in "path" until it stops; only then does
  // it answer "get_last_file".
  obs_data_t* settings = obs_output_get_settings(output);
  const char* path = settings != nullptr ? obs_data_get_string(settings, "path") : nullptr;
  if (path != nullptr && *path != '\0') {
    g_worker->RecordingRunningAtQuit(path, static_cast<int64_t>(std::time(nullptr)));
  } else {
    PLUGIN_LOG(LOG_WARNING, "OBS quits while recording, and names no file for it");
  }
  obs_data_release(settings);
  obs_output_release(output);
}

void HandleFrontendEvent(enum obs_frontend_event event) {
  switch (event) {
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
      g_worker->Start();
      break;
    case OBS_FRONTEND_EVENT_RECORDING_STOPPED: {
      char* path = obs_frontend_get_last_recording();
      if (path != nullptr && *path != '\0') {
        // Queued on disk before this returns: a crash of OBS a moment later
        // must not lose the recording.
        g_worker->RecordingStopped(path, static_cast<int64_t>(std::time(nullptr)));
      } else {
        PLUGIN_LOG(LOG_WARNING, "a recording stopped but OBS names no file for it");
      }
      bfree(path);
      break;
    }
    case OBS_FRONTEND_EVENT_EXIT:
      // Before OBS tears down its outputs and modules: stop now so the quit
      // never waits on the network.
      delete g_dialog.data();
      EnqueueActiveRecording();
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
  obs_frontend_add_tools_menu_item(obs_module_text("ToolsMenu"), &OpenSettingsDialog, nullptr);
  PLUGIN_LOG(LOG_INFO,
             "loaded; settings under Tools > %s and in %s/settings.json, checkpoints in %s/checkpoints",
             obs_module_text("ToolsMenu"), folder.c_str(), folder.c_str());
  // The library logs above OBS's info level, which OBS writes only when verbose.
  PLUGIN_LOG(LOG_INFO, "the upload library's own lines appear in this log when OBS runs with --verbose");
  return true;
}

void obs_module_unload(void) {
  if (!g_worker) return;
  obs_frontend_remove_event_callback(&OnFrontendEvent, nullptr);
  // Normally gone at EXIT already; it uses the worker, so it goes first.
  delete g_dialog.data();
  g_worker.reset();
  StopOssSDK();
  PLUGIN_LOG(LOG_INFO, "unloaded");
}

const char* obs_module_name(void) { return "OrvMediaUpload recording upload"; }
const char* obs_module_description(void) { return "Uploads each finished recording to object storage."; }
