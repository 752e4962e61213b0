// The plugin's window under OBS's Tools menu, where the build has one (the
// Qt Widgets window; a build without Qt has the settings file alone).
#pragma once

namespace orvobs {

class UploadWorker;

// Adds the Tools entry that opens the window for worker, which must outlive
// it. False when this build has no window.
bool AddSettingsWindow(UploadWorker* worker);
// Closes and frees the window, if it is open; before the worker goes.
void CloseSettingsWindow();

}  // namespace orvobs
