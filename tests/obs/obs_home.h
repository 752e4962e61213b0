// A throw-away OBS configuration with the upload plugin and the test driver
// installed, and one headless OBS run in it at a time.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_files.h"

namespace orvobstest {

struct ObsRun {
  bool exited = false;  // false: killed at the time bound
  int exitCode = -1;    // valid when exited; a signal gives 128 + its number
  std::string log;      // OBS's own log file of this run
  double seconds = 0;
};

class ObsHome {
 public:
  // pluginTree: what `cmake --install` of the plugin put in its prefix
  // (empty: OBS without the upload plugin); driverModule: the test driver's .so.
  ObsHome(const std::string& pluginTree, const std::string& driverModule);

  std::string recordingsDir() const { return dir_.file("recordings"); }
  std::string pluginConfigDir() const {
    return dir_.file("config/obs-studio/plugin_config/orv-recording-upload");
  }
  std::string queueFile() const { return pluginConfigDir() + "/queue.json"; }
  void WriteSettings(const nlohmann::json& settings) const;
  std::vector<std::string> Recordings() const;

  // Starts `obs` on display with the driver in mode, waits at most timeoutS.
  ObsRun Run(const std::string& display, const std::string& mode,
             const std::map<std::string, std::string>& env, int timeoutS) const;

 private:
  orvtest::TempDir dir_;
};

}  // namespace orvobstest
