// A throw-away OBS configuration with the upload plugin and the test driver
// installed, and one headless OBS run in it at a time.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_files.h"

namespace orvtest {

struct ObsRun {
  bool exited = false;  // false: killed at the time bound
  int exitCode = -1;    // valid when exited; a signal gives 128 + its number
  std::string log;      // OBS's own log file of this run
  double seconds = 0;
};

class ObsHome {
 public:
  // pluginArchive: the plugin's archive, unpacked into the plugin folder as a
  // user would (empty: OBS without the upload plugin); driverModule: the
  // test driver's .so.
  ObsHome(const std::string& pluginArchive, const std::string& driverModule);
  bool unpacked() const { return unpacked_; }

  std::string recordingsDir() const { return dir_.file("recordings"); }
  std::string pluginConfigDir() const {
    return dir_.file("config/obs-studio/plugin_config/orv-recording-upload");
  }
  std::string queueFile() const { return pluginConfigDir() + "/queue.json"; }
  std::string settingsFile() const { return pluginConfigDir() + "/settings.json"; }
  std::string pluginsDir() const { return dir_.file("config/obs-studio/plugins"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // OBS's interface language, e.g. "de-DE".
  void SetLanguage(const std::string& locale) const;
  // OBS's advanced output mode, recording into the container format ("mkv",
  // "mp4") with a key frame every second, so that the muxer writes its data
  // as it goes (the simple mode's encoder does not for the first seconds)
  // and the driver's "split" starts the next file at once.
  void SetRecording(const std::string& format) const;
  void WriteSettings(const nlohmann::json& settings) const;
  void WriteSettingsText(const std::string& text) const;
  std::vector<std::string> Recordings() const;

  // Starts `obs` on display with the driver running script (see
  // test_driver_module.cpp), waits at most timeoutS.
  ObsRun Run(const std::string& display, const std::string& script,
             const std::map<std::string, std::string>& env, int timeoutS) const;

 private:
  orvtest::TempDir dir_;
  bool unpacked_ = false;
};

}  // namespace orvtest
