/*
 * Says there is no window to add and has nothing to close.
 */
#include "settings_window.h"

namespace orvobs {

bool AddSettingsWindow(UploadWorker*) { return false; }
void CloseSettingsWindow() {}

}  // namespace orvobs
