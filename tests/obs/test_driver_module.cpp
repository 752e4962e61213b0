// Test-only OBS module that plays the user: it records, stops, and quits OBS
// at the moment a test case needs, following the upload plugin through its
// signals. Never shipped.
//
// ORV_TEST_DRIVER_MODE:
//   upload   record, stop, quit when the upload finishes
//   half     record, stop, quit once half of the recording is uploaded
//   resume   record nothing, quit when the upload finishes
//   record   record, stop, quit a second after the recording stopped
//   quit-recording  start a recording and quit OBS while it runs
//   fix      record nothing; after the first upload result, put the file
//            ORV_TEST_DRIVER_NEW_SETTINGS in place of ORV_TEST_DRIVER_SETTINGS,
//            quit after ORV_TEST_DRIVER_UPLOADS (default 1) successful uploads
//   refused  record, stop; when the upload finishes, record again and quit
//            after that second recording stopped
// ORV_TEST_DRIVER_RECORD_MS (default 3000) and ORV_TEST_DRIVER_TIMEOUT_S
// (default 60) bound the recording and the whole run.

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

OBS_DECLARE_MODULE()

#define DRIVER_LOG(format, ...) blog(LOG_INFO, "[orv-test-driver] " format, ##__VA_ARGS__)

namespace {

struct Driver {
  std::string mode;
  int recordMs = 3000;
  int timeoutS = 60;

  std::mutex mutex;
  std::condition_variable wake;
  bool shuttingDown = false;
  bool quitAsked = false;
  int recordingsStarted = 0;
  int recordingsStopped = 0;
  bool uploadFinished = false;
  int uploadsDone = 0;
  int uploadsWanted = 1;
  std::thread timer;
};

Driver g_driver;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// SIGINT raised on the UI thread is OBS's clean quit; raised elsewhere it is not.
void QuitOnUiThread(void*) { std::raise(SIGINT); }

void AskQuit(const char* why) {
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    if (g_driver.quitAsked) return;
    g_driver.quitAsked = true;
  }
  DRIVER_LOG("quitting OBS: %s", why);
  obs_queue_task(OBS_TASK_UI, &QuitOnUiThread, nullptr, false);
}

// Waits ms unless OBS is going down; true if the full time passed.
bool Sleep(int ms) {
  std::unique_lock<std::mutex> lock(g_driver.mutex);
  return !g_driver.wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_driver.shuttingDown; });
}

// OBS ignores a start while the previous recording's output is still
// winding down, so the start is repeated until OBS reports it.
void Record(int ms) {
  DRIVER_LOG("recording for %d ms", ms);
  int started;
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    started = g_driver.recordingsStarted;
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    obs_frontend_recording_start();
    std::unique_lock<std::mutex> lock(g_driver.mutex);
    if (g_driver.wake.wait_for(lock, std::chrono::milliseconds(500),
                               [&] { return g_driver.shuttingDown || g_driver.recordingsStarted > started; }))
      break;
  }
  if (Sleep(ms)) obs_frontend_recording_stop();
}

// Written beside the target and renamed over it, as an editor would save it.
void ReplaceSettings() {
  const char* from = std::getenv("ORV_TEST_DRIVER_NEW_SETTINGS");
  const char* to = std::getenv("ORV_TEST_DRIVER_SETTINGS");
  if (from == nullptr || to == nullptr) return;
  std::string temp = std::string(to) + ".new";
  std::error_code ec;
  std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(temp, to, ec);
  DRIVER_LOG("settings replaced%s", ec ? " (failed)" : "");
}

// The driver's own thread: the recordings, then the watchdog for the run.
void RunScript() {
  auto start = std::chrono::steady_clock::now();
  if (g_driver.mode == "fix") {
    std::unique_lock<std::mutex> lock(g_driver.mutex);
    g_driver.wake.wait_for(lock, std::chrono::seconds(g_driver.timeoutS),
                           [] { return g_driver.shuttingDown || g_driver.uploadFinished; });
    lock.unlock();
    ReplaceSettings();
  } else if (g_driver.mode == "quit-recording") {
    DRIVER_LOG("recording, then quitting during the recording");
    obs_frontend_recording_start();
    if (Sleep(g_driver.recordMs)) AskQuit("quit during the recording");
  } else if (g_driver.mode != "resume") {
    Record(g_driver.recordMs);
  }
  if (g_driver.mode == "record") {
    std::unique_lock<std::mutex> lock(g_driver.mutex);
    g_driver.wake.wait_for(lock, std::chrono::seconds(g_driver.timeoutS),
                           [] { return g_driver.shuttingDown || g_driver.recordingsStopped >= 1; });
    lock.unlock();
    if (Sleep(1000)) AskQuit("recorded");
  }
  if (g_driver.mode == "refused") {
    std::unique_lock<std::mutex> lock(g_driver.mutex);
    g_driver.wake.wait_for(lock, std::chrono::seconds(g_driver.timeoutS),
                           [] { return g_driver.shuttingDown || g_driver.uploadFinished; });
    bool go = g_driver.uploadFinished && !g_driver.shuttingDown;
    lock.unlock();
    if (go) Record(1000);
    // Quitting from inside the stop event would keep it from the upload
    // plugin's own handler, so the quit comes from here, after the event.
    lock.lock();
    g_driver.wake.wait_for(lock, std::chrono::seconds(g_driver.timeoutS),
                           [] { return g_driver.shuttingDown || g_driver.recordingsStopped >= 2; });
    bool second = g_driver.recordingsStopped >= 2;
    lock.unlock();
    if (second && Sleep(500)) AskQuit("second recording stopped");
  }
  auto left = std::chrono::seconds(g_driver.timeoutS) - (std::chrono::steady_clock::now() - start);
  int leftMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  if (Sleep(leftMs > 0 ? leftMs : 0)) AskQuit("timed out");
}

void OnProgress(void*, calldata_t* data) {
  long long transferred = calldata_int(data, "transferred");
  long long total = calldata_int(data, "total");
  if (g_driver.mode == "half" && total > 0 && transferred * 2 >= total) {
    DRIVER_LOG("upload at %lld of %lld bytes", transferred, total);
    AskQuit("half uploaded");
  }
}

void OnFinished(void*, calldata_t* data) {
  long long result = calldata_int(data, "result");
  DRIVER_LOG("upload finished with result %lld", result);
  bool allDone;
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    g_driver.uploadFinished = true;
    if (result == 0) ++g_driver.uploadsDone;
    allDone = g_driver.uploadsDone >= g_driver.uploadsWanted;
  }
  g_driver.wake.notify_all();
  if (g_driver.mode == "upload" || g_driver.mode == "resume") AskQuit("upload finished");
  if (g_driver.mode == "fix" && allDone) AskQuit("all uploads done");
}

void OnFrontendEvent(enum obs_frontend_event event, void*) {
  if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
    DRIVER_LOG("mode %s", g_driver.mode.c_str());
    g_driver.timer = std::thread(&RunScript);
  } else if (event == OBS_FRONTEND_EVENT_RECORDING_STARTED) {
    {
      std::lock_guard<std::mutex> lock(g_driver.mutex);
      ++g_driver.recordingsStarted;
    }
    g_driver.wake.notify_all();
  } else if (event == OBS_FRONTEND_EVENT_RECORDING_STOPPED) {
    int stopped;
    {
      std::lock_guard<std::mutex> lock(g_driver.mutex);
      stopped = ++g_driver.recordingsStopped;
    }
    DRIVER_LOG("recording %d stopped", stopped);
    g_driver.wake.notify_all();
  } else if (event == OBS_FRONTEND_EVENT_EXIT) {
    signal_handler_disconnect(obs_get_signal_handler(), "recording_upload_progress", &OnProgress, nullptr);
    signal_handler_disconnect(obs_get_signal_handler(), "recording_upload_finished", &OnFinished, nullptr);
    {
      std::lock_guard<std::mutex> lock(g_driver.mutex);
      g_driver.shuttingDown = true;
    }
    g_driver.wake.notify_all();
    if (g_driver.timer.joinable()) g_driver.timer.join();
  }
}

}  // namespace

bool obs_module_load(void) {
  const char* mode = std::getenv("ORV_TEST_DRIVER_MODE");
  g_driver.mode = mode != nullptr ? mode : "upload";
  g_driver.recordMs = EnvInt("ORV_TEST_DRIVER_RECORD_MS", 3000);
  g_driver.timeoutS = EnvInt("ORV_TEST_DRIVER_TIMEOUT_S", 60);
  g_driver.uploadsWanted = EnvInt("ORV_TEST_DRIVER_UPLOADS", 1);
  obs_frontend_add_event_callback(&OnFrontendEvent, nullptr);
  return true;
}

// Every module has been loaded, the upload plugin's signals exist, and no
// upload has begun: the plugin starts at FINISHED_LOADING, after this.
void obs_module_post_load(void) {
  signal_handler_connect(obs_get_signal_handler(), "recording_upload_progress", &OnProgress, nullptr);
  signal_handler_connect(obs_get_signal_handler(), "recording_upload_finished", &OnFinished, nullptr);
}

void obs_module_unload(void) { obs_frontend_remove_event_callback(&OnFrontendEvent, nullptr); }
