// Test-only OBS module that plays the user: it records, stops, opens the
// upload plugin's window from the Tools menu and fills it in, replaces files
// and quits (or dies) at the moment a test needs, following the upload plugin
// through its signals. Never shipped.
//
// ORV_TEST_DRIVER_SCRIPT: steps, one a line, run in order on the driver's
// own thread once OBS has finished loading:
//   record MS              record for MS, then stop and wait for "stopped"
//   start-recording        start and wait for "started"
//   split                  go on recording in a new file (advanced output)
//   stop-recording         stop and wait for "stopped"
//   sleep MS
//   wait-uploads N         until N uploads in all ended with result 0
//   wait-results N         until N uploads in all ended, whatever the result
//   wait-progress PERCENT  until an upload report reaches PERCENT
//   replace-settings FILE  copy FILE beside ORV_TEST_DRIVER_SETTINGS and
//                          rename it over that, as an editor saves
//   tools TEXT             log the Tools menu and trigger its item TEXT
//   set NAME VALUE         type VALUE into the window's field NAME
//   click NAME             click the window's button NAME
//   wait-text NAME TEXT    until the window's label NAME holds TEXT; logs it
//   screenshot PATH        the window as the X server shows it, as PNG
//   log-queue              the window's queue table, a line a row
//   quit                   OBS's clean quit
//   kill                   SIGKILL of OBS, after OBS's current event
// Every wait is bounded by ORV_TEST_DRIVER_TIMEOUT_S (default 60); a step
// that times out logs "step timed out" and quits.

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QWindow>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

OBS_DECLARE_MODULE()

#define DRIVER_LOG(format, ...) blog(LOG_INFO, "[orv-test-driver] " format, ##__VA_ARGS__)

namespace {

constexpr const char kDialogName[] = "orvRecordingUploadDialog";

struct Driver {
  std::string script;
  int timeoutS = 60;

  std::mutex mutex;
  std::condition_variable wake;
  bool shuttingDown = false;
  bool quitAsked = false;
  int recordingsStarted = 0;
  int recordingsStopped = 0;
  int results = 0;
  int uploadsDone = 0;
  int bestPercent = 0;
  std::thread thread;
  std::chrono::steady_clock::time_point deadline;
};

Driver g_driver;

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

// Waits for pred or the run's time bound; false if OBS goes down or time is up.
template <typename Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(g_driver.mutex);
  g_driver.wake.wait_until(lock, g_driver.deadline, [&] { return g_driver.shuttingDown || pred(); });
  return !g_driver.shuttingDown && pred();
}

bool Sleep(int ms) {
  std::unique_lock<std::mutex> lock(g_driver.mutex);
  return !g_driver.wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_driver.shuttingDown; });
}

// Runs fn on OBS's UI thread and waits for it, unless OBS goes down first:
// a blocking task could wait for ever on a UI thread that waits for us.
struct UiCall {
  std::function<void()> fn;
  bool done = false;
};
void RunUiCall(void* data) {
  auto* call = static_cast<std::shared_ptr<UiCall>*>(data);
  (**call).fn();
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    (**call).done = true;
  }
  g_driver.wake.notify_all();
  delete call;
}
bool OnUi(std::function<void()> fn) {
  auto call = std::make_shared<UiCall>();
  call->fn = std::move(fn);
  obs_queue_task(OBS_TASK_UI, &RunUiCall, new std::shared_ptr<UiCall>(call), false);
  return WaitFor([&] { return call->done; });
}

QWidget* Dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == kDialogName) return w;
  return nullptr;
}

QWidget* Field(const std::string& name) {
  QWidget* dialog = Dialog();
  return dialog == nullptr ? nullptr : dialog->findChild<QWidget*>(QString::fromStdString(name));
}

bool Record(int ms) {
  int started, stopped;
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    started = g_driver.recordingsStarted;
    stopped = g_driver.recordingsStopped;
  }
  DRIVER_LOG("recording for %d ms", ms);
  // OBS ignores a start while the previous recording's output is still
  // winding down, so the start is repeated until OBS reports it.
  bool began = false;
  for (int attempt = 0; attempt < 20 && !began; ++attempt) {
    obs_frontend_recording_start();
    std::unique_lock<std::mutex> lock(g_driver.mutex);
    began = g_driver.wake.wait_for(lock, std::chrono::milliseconds(500), [&] {
      return g_driver.shuttingDown || g_driver.recordingsStarted > started;
    }) && !g_driver.shuttingDown;
  }
  if (!began) return false;
  if (ms < 0) return true;
  if (!Sleep(ms)) return false;
  obs_frontend_recording_stop();
  return WaitFor([&] { return g_driver.recordingsStopped > stopped; });
}

bool StopRecording() {
  int stopped;
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    stopped = g_driver.recordingsStopped;
  }
  obs_frontend_recording_stop();
  return WaitFor([&] { return g_driver.recordingsStopped > stopped; });
}

bool ReplaceSettings(const std::string& from) {
  const char* to = std::getenv("ORV_TEST_DRIVER_SETTINGS");
  if (to == nullptr) return false;
  std::string temp = std::string(to) + ".new";
  std::error_code ec;
  std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(temp, to, ec);
  DRIVER_LOG("settings replaced%s", ec ? " (failed)" : "");
  return !ec;
}

void LogToolsMenu() {
  auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
  QMenu* tools = main->findChild<QMenu*>("menuTools");
  if (tools == nullptr) return;
  for (QAction* action : tools->actions())
    if (!action->text().isEmpty()) DRIVER_LOG("tools menu item: %s", action->text().toUtf8().constData());
}

bool TriggerTools(const std::string& text) {
  bool found = false;
  OnUi([&] {
    LogToolsMenu();
    auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
    for (QAction* action : main->findChildren<QAction*>()) {
      if (action->text().toStdString() != text) continue;
      action->trigger();
      found = true;
      break;
    }
  });
  if (!found) return false;
  bool visible = false;
  return OnUi([&] { visible = Dialog() != nullptr && Dialog()->isVisible(); }) && visible;
}

bool SetField(const std::string& name, const std::string& value) {
  bool ok = false;
  OnUi([&] {
    QWidget* w = Field(name);
    QString v = QString::fromStdString(value);
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
      line->setText(v);
      ok = true;
    } else if (auto* spin = qobject_cast<QSpinBox*>(w)) {
      spin->setValue(v.toInt());
      ok = true;
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      int index = combo->findData(v);
      combo->setCurrentIndex(index);
      ok = index >= 0;
    }
  });
  return ok;
}

bool Click(const std::string& name) {
  bool ok = false;
  OnUi([&] {
    if (auto* button = qobject_cast<QPushButton*>(Field(name))) {
      button->click();
      ok = true;
    }
  });
  return ok;
}

bool WaitText(const std::string& name, const std::string& text) {
  std::string seen;
  while (std::chrono::steady_clock::now() < g_driver.deadline) {
    if (!OnUi([&] {
          auto* label = qobject_cast<QLabel*>(Field(name));
          seen = label != nullptr ? label->text().toStdString() : "";
        }))
      return false;
    if (seen.find(text) != std::string::npos) {
      DRIVER_LOG("label %s: %s", name.c_str(), seen.c_str());
      return true;
    }
    if (!Sleep(100)) return false;
  }
  DRIVER_LOG("label %s never held \"%s\": %s", name.c_str(), text.c_str(), seen.c_str());
  return false;
}

bool Screenshot(const std::string& path) {
  bool ok = false;
  OnUi([&] {
    QWidget* dialog = Dialog();
    if (dialog == nullptr) return;
    // From the X server, so the file shows what the display shows.
    QScreen* screen = dialog->windowHandle() != nullptr ? dialog->windowHandle()->screen() : nullptr;
    if (screen == nullptr) return;
    QApplication::processEvents();
    ok = screen->grabWindow(dialog->winId()).save(QString::fromStdString(path), "PNG");
  });
  DRIVER_LOG("screenshot %s%s", path.c_str(), ok ? "" : " (failed)");
  return ok;
}

bool LogQueue() {
  return OnUi([&] {
    auto* table = qobject_cast<QTableWidget*>(Field("queueTable"));
    if (table == nullptr) return;
    for (int r = 0; r < table->rowCount(); ++r) {
      std::string row;
      for (int c = 0; c < table->columnCount(); ++c)
        row += (c ? " | " : "") + (table->item(r, c) ? table->item(r, c)->text().toStdString() : "");
      DRIVER_LOG("queue row %d: %s", r, row.c_str());
    }
  });
}

void KillOnUiThread(void*) { std::raise(SIGKILL); }

bool RunStep(const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb;
  std::getline(in >> std::ws, arg);
  auto number = [&] { return std::atoi(arg.c_str()); };
  std::string first = arg.substr(0, arg.find(' '));
  std::string rest = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
  DRIVER_LOG("step: %s", verb == "set" ? ("set " + first).c_str() : line.c_str());
  if (verb == "record") return Record(number());
  if (verb == "start-recording") return Record(-1);
  if (verb == "stop-recording") return StopRecording();
  if (verb == "split") return obs_frontend_recording_split_file();
  if (verb == "sleep") return Sleep(number());
  if (verb == "wait-uploads") return WaitFor([&] { return g_driver.uploadsDone >= number(); });
  if (verb == "wait-results") return WaitFor([&] { return g_driver.results >= number(); });
  if (verb == "wait-progress") return WaitFor([&] { return g_driver.bestPercent >= number(); });
  if (verb == "replace-settings") return ReplaceSettings(arg);
  if (verb == "tools") return TriggerTools(arg);
  if (verb == "set") return SetField(first, rest);
  if (verb == "click") return Click(arg);
  if (verb == "wait-text") return WaitText(first, rest);
  if (verb == "screenshot") return Screenshot(arg);
  if (verb == "log-queue") return LogQueue();
  if (verb == "quit") {
    AskQuit("script done");
    return true;
  }
  if (verb == "kill") {
    DRIVER_LOG("killing OBS");
    obs_queue_task(OBS_TASK_UI, &KillOnUiThread, nullptr, false);
    return true;
  }
  DRIVER_LOG("unknown step %s", verb.c_str());
  return false;
}

void RunScript() {
  std::istringstream lines(g_driver.script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (!RunStep(line)) {
      bool down;
      {
        std::lock_guard<std::mutex> lock(g_driver.mutex);
        down = g_driver.shuttingDown;
      }
      if (!down) {
        DRIVER_LOG("step timed out or failed: %s", line.c_str());
        AskQuit("timed out");
      }
      return;
    }
  }
  std::unique_lock<std::mutex> lock(g_driver.mutex);
  bool quit = g_driver.wake.wait_until(lock, g_driver.deadline, [] { return g_driver.shuttingDown; });
  lock.unlock();
  if (!quit) AskQuit("timed out");
}

// Which copy of the upload library OBS mapped; the driver itself does not
// link it.
void LogLibraryOrigin() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t at = line.find('/');
    if (at == std::string::npos || line.find("liborvmediaupload", at) == std::string::npos) continue;
    DRIVER_LOG("upload library loaded from %s", line.substr(at).c_str());
    return;
  }
  DRIVER_LOG("upload library not loaded");
}

void OnProgress(void*, calldata_t* data) {
  long long transferred = calldata_int(data, "transferred");
  long long total = calldata_int(data, "total");
  if (total <= 0) return;
  int percent = static_cast<int>(transferred * 100 / total);
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    if (percent <= g_driver.bestPercent) return;
    g_driver.bestPercent = percent;
  }
  g_driver.wake.notify_all();
}

void OnFinished(void*, calldata_t* data) {
  long long result = calldata_int(data, "result");
  DRIVER_LOG("upload finished with result %lld", result);
  {
    std::lock_guard<std::mutex> lock(g_driver.mutex);
    ++g_driver.results;
    if (result == 0) ++g_driver.uploadsDone;
    g_driver.bestPercent = 0;
  }
  g_driver.wake.notify_all();
}

void OnFrontendEvent(enum obs_frontend_event event, void*) {
  if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
    LogLibraryOrigin();
    g_driver.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_driver.timeoutS);
    g_driver.thread = std::thread(&RunScript);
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
    if (g_driver.thread.joinable()) g_driver.thread.join();
  }
}

}  // namespace

bool obs_module_load(void) {
  const char* script = std::getenv("ORV_TEST_DRIVER_SCRIPT");
  g_driver.script = script != nullptr ? script : "";
  const char* timeout = std::getenv("ORV_TEST_DRIVER_TIMEOUT_S");
  g_driver.timeoutS = timeout != nullptr && *timeout != '\0' ? std::atoi(timeout) : 60;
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
