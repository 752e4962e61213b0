// The plugin's user-facing texts, from data/locale/<locale>.ini through OBS.
#pragma once

#include <obs-module.h>

#include <QString>

namespace orvobs {

inline QString Text(const char* key) { return QString::fromUtf8(obs_module_text(key)); }

}  // namespace orvobs
