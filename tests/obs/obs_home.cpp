/*
 * Lays out a temporary OBS configuration tree on disk and runs a forked obs process in it,
 * returning its exit state, duration and log text. The constructor creates the profile, the
 * recordings folder and the plugin folder; the setters rewrite whole files there, so what they
 * write counts from the next start of OBS. Run points HOME and XDG_CONFIG_HOME at the tree and
 * hands the driver its script through the environment. Queue, settings and recordings stay between
 * runs while the logs are removed, so a second Run on the same object acts as a restart of the
 * same installation.
 */
#include "obs_home.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace orvtest {
namespace fs = std::filesystem;

// The tree sits under "config" because Run makes that folder XDG_CONFIG_HOME. A missing
// driverModule makes copy_file throw, whereas a failed unpack only leaves unpacked() false.
ObsHome::ObsHome(const std::string& pluginArchive, const std::string& driverModule) {
  std::string obs = dir_.file("config/obs-studio");
  fs::create_directories(obs + "/basic/profiles/Untitled");
  fs::create_directories(recordingsDir());
  SetLanguage("en-US");
  orvtest::writeFile(
      obs + "/basic/profiles/Untitled/basic.ini",
      "[General]\nName=Untitled\n\n[Output]\nMode=Simple\n\n[SimpleOutput]\nFilePath=" + recordingsDir() +
          "\n\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\n");
  fs::create_directories(obs + "/plugins");
  // As a user installs it: the archive unpacked into OBS's plugin folder.
  if (!pluginArchive.empty()) {
    std::string command = "tar -xzf '" + pluginArchive + "' -C '" + obs + "/plugins'";
    // Zero means that the shell ran and tar succeeded. Without an archive unpacked_ stays false
    // too, so there false is no failure.
    unpacked_ = std::system(command.c_str()) == 0;
  }
  std::string driver = obs + "/plugins/orv-test-driver";
  fs::create_directories(driver + "/bin/64bit");
  fs::create_directories(driver + "/data");
  fs::copy_file(driverModule, driver + "/bin/64bit/orv-test-driver.so");
}

void ObsHome::SetLanguage(const std::string& locale) const {
  // FirstRun=true: the first run already happened, so no wizard; no quit
  // dialog may block a quit.
  orvtest::writeFile(dir_.file("config/obs-studio/global.ini"),
                     "[General]\nFirstRun=true\nConfirmOnExit=false\nLanguage=" + locale +
                         // The profile by its folder: its default name differs by language.
                         "\n\n[Basic]\nProfile=Untitled\nProfileDir=Untitled\n");
}

// Replaces the constructor's basic.ini as a whole: Mode=Advanced makes OBS read [AdvOut] instead
// of [SimpleOutput], so the recordings path is given again.
void ObsHome::SetRecording(const std::string& format) const {
  std::string profile = dir_.file("config/obs-studio/basic/profiles/Untitled");
  orvtest::writeFile(profile + "/basic.ini",
                     "[General]\nName=Untitled\n\n[Output]\nMode=Advanced\n\n[AdvOut]\nRecType=Standard\n"
                     "RecFilePath=" +
                         recordingsDir() + "\nRecFormat=" + format +
                         "\nRecEncoder=obs_x264\nRecSplitFile=true\nRecSplitFileType=Manual\n\n"
                         "[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\n");
  orvtest::writeFile(profile + "/recordEncoder.json", "{\"keyint_sec\": 1}");
}

void ObsHome::WriteSettings(const nlohmann::json& settings) const { WriteSettingsText(settings.dump(2)); }

// Takes the text unparsed, so a test can store broken JSON. The constructor does not make the
// plugin's config folder, hence the call here.
void ObsHome::WriteSettingsText(const std::string& text) const {
  fs::create_directories(pluginConfigDir());
  orvtest::writeFile(settingsFile(), text);
}

// Directory order is unspecified; sorting by name puts OBS's date-and-time file names in recording
// order, which callers index by.
std::vector<std::string> ObsHome::Recordings() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(recordingsDir())) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The driver gets timeoutS - 10, so with 60 it can give up at 50 s and still quit OBS before the
// SIGKILL at 60 s.
ObsRun ObsHome::Run(const std::string& display, const std::string& script,
                    const std::map<std::string, std::string>& env, int timeoutS) const {
  std::string logs = dir_.file("config/obs-studio/logs");
  fs::remove_all(logs);
  std::string output = dir_.file("obs-output.txt");
  auto began = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Gone with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("ORV_TEST_DRIVER_SCRIPT", script.c_str(), 1);
    ::setenv("ORV_TEST_DRIVER_SETTINGS", settingsFile().c_str(), 1);
    ::setenv("ORV_TEST_DRIVER_TIMEOUT_S", std::to_string(timeoutS - 10).c_str(), 1);
    // Set after the defaults above, so a caller's value wins over them.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // --verbose: OBS writes lines above its info level, the library's among them, to its log only then.
    ::execlp("obs", "obs", "--multi", "--verbose", "--disable-missing-files-check",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ObsRun run;
  auto deadline = began + std::chrono::seconds(timeoutS);
  int status = 0;
  // After a failed fork pid is -1: the loop is skipped and exited stays false.
  while (pid > 0) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exited = true;
      // A kill by SIGKILL (9) gives 137; 127 is the child's own code when obs could not be
      // executed.
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::error_code ec;
  // With ec a missing log folder gives an empty range instead of an exception; the captured output
  // then stands in for the log.
  for (const auto& entry : fs::directory_iterator(logs, ec))
    run.log += orvtest::readFile(entry.path().string());
  if (run.log.empty()) run.log = orvtest::readFile(output);
  return run;
}

}  // namespace orvtest
