// Every line of the plugin goes to the host's log with the module's name in
// front, so a user can find them among OBS's own.
#pragma once

#include <util/base.h>

#define ORV_PLUGIN_NAME "orv-recording-upload"
#define PLUGIN_LOG(level, format, ...) blog(level, "[" ORV_PLUGIN_NAME "] " format, ##__VA_ARGS__)
