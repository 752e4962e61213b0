// The upload plugin inside a real, headless OBS Studio: record, upload, quit
// halfway and resume, refused credentials. OBS, Xvfb and the object-storage
// server share a network namespace of their own with loopback only.
//
// ORV_OBS_PLUGIN_TREE: the plugin's install prefix (orv-recording-upload/...)
// ORV_OBS_TEST_DRIVER: the test driver module
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "headless_display.h"
#include "obs_home.h"
#include "oss_server.h"
#include "private_network.h"
#include "test_files.h"
#include "time_scale.h"

namespace orvobstest {
namespace {

using nlohmann::json;

constexpr int kRunTimeoutS = 60;
constexpr int64_t kPartSize = 102400;
// OBS 29 on its own, with no plugin loaded at all, reports 0 or 1 leaked
// allocation of its allocator from run to run. More than that is ours.
constexpr const char kObsOwnLeaks[] = "[01]";

}  // namespace

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Milliseconds since midnight of every log line matching pattern.
std::vector<int64_t> LineTimesMs(const std::string& log, const std::string& pattern) {
  std::regex line("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d): [^\\n]*" + pattern);
  std::vector<int64_t> times;
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) {
    times.push_back((((std::stoll((*m)[1]) * 60 + std::stoll((*m)[2])) * 60 + std::stoll((*m)[3])) * 1000 +
                     std::stoll((*m)[4])));
  }
  return times;
}

// The first of them, or -1.
int64_t LineTimeMs(const std::string& log, const std::string& pattern) {
  std::vector<int64_t> times = LineTimesMs(log, pattern);
  return times.empty() ? -1 : times.front();
}

std::set<int> PartNumbers(const json& stats, std::string* uploadId) {
  std::set<int> numbers;
  for (const json& part : stats["parts"]) {
    numbers.insert(part["partNumber"].get<int>());
    *uploadId = part["uploadId"].get<std::string>();
  }
  return numbers;
}

// Statistics once the server has gone quiet: a stopped run's last request
// may still be on its way in when OBS has exited.
json QuietStats(const orvtest::OssServer& server) {
  json last = server.stats();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    json now = server.stats();
    if (now["totalRequests"] == last["totalRequests"] && now["currentConnections"].get<int64_t>() <= 1)
      return now;
    last = now;
  }
  return last;
}

class ObsPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    display_ = HeadlessDisplay::Start(&error).release();
    if (display_ == nullptr) setupError_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
    const char* tree = std::getenv("ORV_OBS_PLUGIN_TREE");
    const char* driver = std::getenv("ORV_OBS_TEST_DRIVER");
    ASSERT_TRUE(tree != nullptr && driver != nullptr)
        << "ORV_OBS_PLUGIN_TREE and ORV_OBS_TEST_DRIVER must be set";
    server_ = orvtest::OssServer::Start();
    ASSERT_TRUE(server_);
    home_ = std::make_unique<ObsHome>(tree, driver);
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "OBS's log of the last run:\n" << lastLog_;
  }

  json Settings() const {
    return {{"endpoint", server_->endpoint()},
            {"bucket", orvtest::kBucket},
            {"objectKey", "obs/{file}"},
            {"accessKeyId", orvtest::kStsKeyId},
            {"accessKeySecret", orvtest::kStsKeySecret},
            {"securityToken", orvtest::kStsToken},
            {"partSize", kPartSize},
            {"threads", 2}};
  }

  ObsRun Run(const std::string& mode, const std::map<std::string, std::string>& env = {}) {
    // Every later run would fail at once without its X server, so one that
    // ended (it has, once, under heavy load) is started again.
    if (!display_->Alive()) {
      std::cout << "Xvfb had ended; starting another\n";
      delete display_;
      std::string error;
      display_ = HeadlessDisplay::Start(&error).release();
      if (display_ == nullptr) {
        ADD_FAILURE() << error;
        return ObsRun();
      }
    }
    ObsRun run = home_->Run(display_->name(), mode, env, kRunTimeoutS);
    std::cout << "OBS run (" << mode << "): " << run.seconds << " s\n";
    lastLog_ = run.log;
    EXPECT_TRUE(run.exited) << "OBS was still running after " << kRunTimeoutS << " s:\n";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.log.find("[orv-test-driver] quitting OBS: timed out"), std::string::npos);
    // Library start and stop beside OBS's own curl and OpenSSL use: a clean unload, nothing leaked.
    EXPECT_NE(run.log.find("[orv-recording-upload] unloaded"), std::string::npos);
    EXPECT_TRUE(std::regex_search(run.log,
                                  std::regex(std::string("Number of memory leaks: ") + kObsOwnLeaks + "\n")));
    for (const char* secret : {orvtest::kStsKeySecret, orvtest::kStsToken})
      EXPECT_EQ(run.log.find(secret), std::string::npos) << "a secret reached OBS's log";
    return run;
  }

  // The one recording of this home and the object it became, byte for byte.
  void ExpectUploaded(const std::string& recording) {
    std::string local = orvtest::readFile(recording);
    ASSERT_FALSE(local.empty()) << recording;
    std::string object = server_->objectBytes(orvtest::kBucket, "obs/" + BaseName(recording));
    EXPECT_EQ(orvtest::md5Hex(object), orvtest::md5Hex(local)) << "object differs from " << recording;
  }

  static HeadlessDisplay* display_;
  static std::string* setupError_;
  std::unique_ptr<orvtest::OssServer> server_;
  std::unique_ptr<ObsHome> home_;
  std::string lastLog_;
};

HeadlessDisplay* ObsPluginTest::display_ = nullptr;
std::string* ObsPluginTest::setupError_ = nullptr;

TEST_F(ObsPluginTest, UploadsTheRecordingWhenItStops) {
  // Credentials from the environment, the rest from the settings file.
  json settings = Settings();
  settings.erase("accessKeyId");
  settings.erase("accessKeySecret");
  settings.erase("securityToken");
  home_->WriteSettings(settings);
  ObsRun run = Run("upload", {{"OSS_ACCESS_KEY_ID", orvtest::kStsKeyId},
                              {"OSS_ACCESS_KEY_SECRET", orvtest::kStsKeySecret},
                              {"OSS_SESSION_TOKEN", orvtest::kStsToken}});
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  ExpectUploaded(recordings[0]);
  EXPECT_NE(run.log.find("[orv-recording-upload] uploaded " + recordings[0]), std::string::npos);
  EXPECT_NE(run.log.find("(result 0)"), std::string::npos);
  // The library's own lines, through libobs's blog, in OBS's log file.
  EXPECT_NE(run.log.find("config_.threadNum 2, limitSpeed 0"), std::string::npos);
  EXPECT_NE(run.log.find("ResumableUploadObject fin"), std::string::npos);
}

TEST_F(ObsPluginTest, QuitHalfwayThenResumesFromQueueAndCheckpoint) {
  json slow = Settings();
  slow["limitSpeed"] = 100;  // KiB/s per request: a few seconds for the recording
  home_->WriteSettings(slow);
  ObsRun stopped = Run("half");
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  ASSERT_NE(stopped.log.find("(result -6)"), std::string::npos);
  // The quit waits for the library's stop, not for the transfer.
  int64_t asked = LineTimeMs(stopped.log, "stopping: the queue and any checkpoint stay");
  int64_t returned = LineTimeMs(stopped.log, "stopped \\(result -6\\)");
  ASSERT_GE(asked, 0);
  ASSERT_GE(returned, 0);
  EXPECT_LT(returned - asked, orvtest::scaledMs(1000)) << stopped.log;
  std::cout << "stop took " << returned - asked << " ms\n";
  std::string queue = orvtest::readFile(home_->queueFile());
  EXPECT_NE(queue.find(BaseName(recordings[0])), std::string::npos) << queue;
  // Progress reaches OBS's log once a second at most.
  std::vector<int64_t> reports =
      LineTimesMs(stopped.log, "\\[orv-recording-upload\\] uploading obs/[^\\n]*%");
  EXPECT_GE(reports.size(), 2u);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i] - reports[i - 1], 990) << "report " << i;

  json before = QuietStats(*server_);
  std::string firstUpload;
  std::set<int> firstParts = PartNumbers(before, &firstUpload);
  server_->resetStats();

  home_->WriteSettings(Settings());
  ObsRun resumed = Run("resume");
  EXPECT_NE(resumed.log.find("1 recordings in the queue"), std::string::npos);
  EXPECT_NE(resumed.log.find("(result 0)"), std::string::npos);
  ExpectUploaded(recordings[0]);

  json after = QuietStats(*server_);
  std::string secondUpload;
  std::set<int> secondParts = PartNumbers(after, &secondUpload);
  int64_t size = static_cast<int64_t>(orvtest::readFile(recordings[0]).size());
  int partCount = static_cast<int>((size + kPartSize - 1) / kPartSize);
  std::cout << "parts: " << firstParts.size() << " before the quit, " << secondParts.size()
            << " after the restart, " << partCount << " in all\n";
  EXPECT_FALSE(firstParts.empty());
  EXPECT_FALSE(secondParts.empty());
  EXPECT_EQ(secondUpload, firstUpload) << "the resume started a new multipart upload";
  EXPECT_EQ(after["requests"].value("InitiateMultipartUpload", 0), 0) << after.dump();
  std::set<int> all = firstParts;
  for (int n : secondParts) {
    EXPECT_EQ(firstParts.count(n), 0u) << "part " << n << " was sent again";
    all.insert(n);
  }
  EXPECT_EQ(static_cast<int>(all.size()), partCount) << before.dump() << "\n" << after.dump();
  EXPECT_EQ(orvtest::readFile(home_->queueFile()).find(BaseName(recordings[0])), std::string::npos);
}

TEST_F(ObsPluginTest, BrokenSettingsDisableUploadsWithOneLine) {
  ASSERT_TRUE(orvtest::writeFile(home_->pluginConfigDir() + "/settings.json", "{\"endpoint\": "));
  ObsRun run = Run("record");
  std::regex disabled("uploads disabled: [^\n]*settings.json: the settings are not valid JSON\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(run.log.begin(), run.log.end(), disabled), std::sregex_iterator()),
      1);
  EXPECT_NE(run.log.find("not queued: uploads are disabled"), std::string::npos);
  EXPECT_FALSE(orvtest::fileExists(home_->queueFile()));
}

TEST_F(ObsPluginTest, QuitDuringARecordingUploadsItAtTheNextStart) {
  home_->WriteSettings(Settings());
  ObsRun quit = Run("quit-recording");
  EXPECT_NE(quit.log.find("OBS quits while recording"), std::string::npos);
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_NE(orvtest::readFile(home_->queueFile()).find(BaseName(recordings[0])), std::string::npos);
  ObsRun resumed = Run("resume");
  EXPECT_NE(resumed.log.find("(result 0)"), std::string::npos);
  ExpectUploaded(recordings[0]);
}

TEST_F(ObsPluginTest, RefusedCredentialsKeepTheRecordingQueued) {
  json settings = Settings();
  settings["accessKeyId"] = "STS.NoSuchKeyId";
  home_->WriteSettings(settings);
  ObsRun run = Run("refused");
  EXPECT_NE(
      run.log.find("refused (result -5): InvalidAccessKeyId The OSS Access Key Id you provided does not "
                   "exist in our records."),
      std::string::npos);
  // OBS went on recording after the refusal.
  EXPECT_NE(run.log.find("[orv-test-driver] recording 2 stopped"), std::string::npos);
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 2u);
  std::string queue = orvtest::readFile(home_->queueFile());
  for (const std::string& recording : recordings)
    EXPECT_NE(queue.find(BaseName(recording)), std::string::npos) << queue;
  EXPECT_FALSE(server_->objectExists(orvtest::kBucket, "obs/" + BaseName(recordings[0])));

  // The next start tries again and is refused again; fixed settings then
  // take effect without a restart and both recordings go, one after another.
  std::string fixed = home_->pluginConfigDir() + "/../fixed-settings.json";
  ASSERT_TRUE(orvtest::writeFile(fixed, Settings().dump()));
  ObsRun retried = Run("fix", {{"ORV_TEST_DRIVER_NEW_SETTINGS", fixed},
                               {"ORV_TEST_DRIVER_SETTINGS", home_->pluginConfigDir() + "/settings.json"},
                               {"ORV_TEST_DRIVER_UPLOADS", "2"}});
  EXPECT_NE(retried.log.find("refused (result -5)"), std::string::npos);
  for (const std::string& recording : recordings) ExpectUploaded(recording);
  EXPECT_EQ(orvtest::readFile(home_->queueFile()).find("recordings/"), std::string::npos)
      << orvtest::readFile(home_->queueFile());
}

}  // namespace
}  // namespace orvobstest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The one reason to skip: OBS Studio (or Xvfb) is not installed here.
  if (!orvobstest::OnPath("obs") || !orvobstest::OnPath("Xvfb")) {
    std::cout << "OBS Studio or Xvfb is not installed: skipped\n";
    return 77;
  }
  std::string error;
  if (!orvobstest::EnterPrivateNetwork(&error)) {
    std::cerr << "cannot make a private network namespace: " << error << "\n";
    return 1;
  }
  return RUN_ALL_TESTS();
}
