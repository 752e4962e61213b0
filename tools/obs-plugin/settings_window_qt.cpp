/*
 * Registers a Tools entry whose callback builds the settings dialog when none exists and otherwise
 * reloads the existing one from the file before showing it. AddSettingsWindow stores the worker
 * before registering the callback, and CloseSettingsWindow deletes the dialog before clearing that
 * pointer.
 */
#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QMainWindow>
#include <QPointer>
#include <exception>

#include "plugin_log.h"
#include "settings_dialog.h"
#include "settings_window.h"

namespace orvobs {
namespace {

UploadWorker* g_worker = nullptr;
// Parented to OBS's main window, which may delete it first; QPointer notices.
QPointer<SettingsDialog> g_dialog;

void OpenSettingsDialog(void*) {
  try {
    // The menu entry can outlast CloseSettingsWindow; a cleared worker makes a click do nothing.
    if (g_worker == nullptr) return;
    if (g_dialog.isNull()) {
      auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
      g_dialog = new SettingsDialog(g_worker, main);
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

}  // namespace

bool AddSettingsWindow(UploadWorker* worker) {
  g_worker = worker;
  obs_frontend_add_tools_menu_item(obs_module_text("ToolsMenu"), &OpenSettingsDialog, nullptr);
  return true;
}

void CloseSettingsWindow() {
  // data() is null if the dialog never opened or its parent deleted it, and deleting null does
  // nothing.
  delete g_dialog.data();
  g_worker = nullptr;
}

}  // namespace orvobs
