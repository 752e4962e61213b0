// The upload plugin inside a real, headless OBS Studio, installed from its
// archive: record, upload, the settings window, renewing credentials, quit
// halfway and resume, a kill, broken and refused settings, a limit changed
// during an upload. OBS, Xvfb and the object-storage server share a network
// namespace of their own with loopback only.
//
// ORV_OBS_PLUGIN_ARCHIVE: the plugin's archive (orv-recording-upload/...)
// ORV_OBS_TEST_DRIVER: the test driver module
// ORV_OBS_SCREENSHOT_DIR: where the settings window's screenshot goes
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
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

namespace orvtest {
namespace {

using nlohmann::json;

// The bound for one OBS run. ObsHome::Run passes the driver 10 s less, so the steps of a script
// have 50 s in all, OBS's start included.
constexpr int kRunTimeoutS = 60;
// 100 KiB, small enough that a recording of a few seconds spans several parts, which the tests on
// resuming and live uploads depend on.
constexpr int64_t kPartSize = 102400;
// OBS 29 on its own, with no plugin loaded at all, reports 0 or 1 leaked
// allocation of its allocator from run to run. More than that is ours.
constexpr const char kObsOwnLeaks[] = "[01]";

}  // namespace

// Looks for an executable in each PATH entry in turn. An unset PATH is treated as an empty one.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  // The bound includes size() so that the last entry is seen; the step past it then ends the loop.
  // For "/a:/b" start is 0, then 3, then 6, which is beyond the length of 5.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string comes
// back.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Local milliseconds since midnight, the clock of OBS's log lines.
int64_t WallMsOfDay() {
  // 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The value starts again at
  // midnight, so two of them compare only within one day.
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
}

// The object key of each "uploaded FILE to BUCKET/KEY" line, in order.
std::vector<std::string> UploadedKeys(const std::string& log) {
  // The bucket may hold no slash but the key may, so "to test-bucket/obs/a.mkv in 1.2 s (result
  // 0)" yields "obs/a.mkv". Uploads with another result do not match and leave no entry, so the
  // size of the list counts the successes.
  std::regex line("\\] uploaded [^\\n]* to [^/\\n]+/([^\\n]*) in [0-9.]+ s \\(result 0\\)");
  std::vector<std::string> keys;
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) keys.push_back((*m)[1]);
  return keys;
}

// Milliseconds since midnight of the HH-MM-SS in a key made from
// "obs/{date}/{time}-{file}".
int64_t KeyTimeMs(const std::string& key) {
  std::smatch m;
  if (!std::regex_search(key, m, std::regex("^obs/\\d{4}-\\d\\d-\\d\\d/(\\d\\d)-(\\d\\d)-(\\d\\d)-")))
    return -1;
  // A key starting "obs/2024-05-06/13-04-05-" gives ((13 * 60 + 4) * 60 + 5) * 1000 = 47045000.
  // Keys carry whole seconds, so the result is up to 999 ms below the real time.
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000;
}

// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Joins the steps into a driver script, one step per line, with a line end after the last one too.
std::string Lines(std::initializer_list<std::string> steps) {
  std::string script;
  for (const std::string& step : steps) script += step + "\n";
  return script;
}

// Milliseconds since midnight of every log line matching pattern. OBS's log
// file sometimes holds a line twice when two threads log at once; the
// second copy is left out.
std::vector<int64_t> LineTimesMs(const std::string& log, const std::string& pattern) {
  // The pattern is inserted as a regular expression, so callers escape brackets in it. Its own
  // groups would come after the four of the time stamp and do not shift them. The [^\n]* around it
  // keeps a match within one log line.
  std::regex line("(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d): [^\\n]*" + pattern + "[^\\n]*");
  std::vector<int64_t> times;
  std::set<std::string> seen;
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) {
    // The text compared includes the time stamp, so the same message at another millisecond still
    // counts as a new line.
    if (!seen.insert(m->str()).second) continue;
    times.push_back((((std::stoll((*m)[1]) * 60 + std::stoll((*m)[2])) * 60 + std::stoll((*m)[3])) * 1000 +
                     std::stoll((*m)[4])));
  }
  return times;
}

// The first of them, or -1.
int64_t LineTimeMs(const std::string& log, const std::string& pattern) {
  std::vector<int64_t> times = LineTimesMs(log, pattern);
  // A time of day cannot be negative, so -1 is free to mean "no such line"; callers assert >= 0
  // before they subtract.
  return times.empty() ? -1 : times.front();
}

// Sending a part twice adds nothing to the set. uploadId ends up as that of the last part listed
// and is left untouched when there are no parts, so an empty string tells the caller that nothing
// was sent.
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
  // Compares snapshots 250 ms apart, at most 20 times, so this waits 5 s at the longest and then
  // returns the last snapshot even if the server is still busy.
  json last = server.stats();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    json now = server.stats();
    // The request count alone is not enough: a request still on its way in keeps its connection
    // open without raising the total between two samples.
    if (now["totalRequests"] == last["totalRequests"] && now["currentConnections"].get<int64_t>() <= 1)
      return now;
    last = now;
  }
  return last;
}

// One X display serves the whole suite, while each test gets its own server and OBS home. A test
// writes settings, calls Run with a driver script, and then compares the log, the queue file and
// the server's objects. Settings() reads the current server's endpoint, so after StartServer it
// has to be called again.
class ObsPluginTest : public ::testing::Test {
 protected:
  // Stores the error instead of asserting, so that SetUp can fail every test with the reason.
  static void SetUpTestSuite() {
    std::string error;
    display_ = HeadlessDisplay::Start(&error).release();
    if (display_ == nullptr) setupError_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    // The destructor ends Xvfb and waits for it, which is why the display is deleted here rather
    // than left to the end of the process.
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    // The message is evaluated only if the assertion fails, so the null pointer is not
    // dereferenced on the good path.
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
    const char* archive = std::getenv("ORV_OBS_PLUGIN_ARCHIVE");
    const char* driver = std::getenv("ORV_OBS_TEST_DRIVER");
    ASSERT_TRUE(archive != nullptr && driver != nullptr)
        << "ORV_OBS_PLUGIN_ARCHIVE and ORV_OBS_TEST_DRIVER must be set";
    FreshStart();
  }

  // A new server and a fresh OBS config folder with the archive unpacked.
  void FreshStart() {
    // Also called in the middle of a test that goes through several cases, so that no queue,
    // checkpoint or object of one case is there in the next. An assertion failing in here returns
    // only from this function; a caller has to look at HasFatalFailure().
    StartServer({});
    const char* archive = std::getenv("ORV_OBS_PLUGIN_ARCHIVE");
    home_.reset();
    home_ = std::make_unique<ObsHome>(archive, std::getenv("ORV_OBS_TEST_DRIVER"));
    ASSERT_TRUE(home_->unpacked()) << "cannot unpack " << archive;
  }

  void StartServer(orvtest::ServerOptions options) {
    // The old server is destroyed before the new one starts, so two never run side by side in one
    // fixture.
    server_.reset();
    server_ = orvtest::OssServer::Start(std::move(options));
    ASSERT_TRUE(server_);
  }

  void TearDown() override {
    // Only the last run's log is kept; in a test with several runs an earlier one is not printed.
    if (HasFailure()) std::cout << "OBS's log of the last run:\n" << lastLog_;
  }

  // The baseline with valid temporary credentials. Tests copy it and erase or replace single
  // fields, so a change here reaches nearly all of them; ExpectUploaded with one argument relies
  // on the "obs/{file}" key.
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

  // A settings file beside the config folder, for the driver's replace-settings.
  std::string SettingsFile(const std::string& name, const json& settings) const {
    std::string path = home_->file(name);
    // A function that returns a value cannot use ASSERT_*, so a failed write is recorded and the
    // path is returned all the same.
    EXPECT_TRUE(orvtest::writeFile(path, settings.dump()));
    return path;
  }

  // How Run should find OBS ended: kClean wants exit code 0, the plugin's unload line and no leak
  // beyond OBS's own; kKilled wants death by SIGKILL, after which none of those lines can be
  // expected.
  enum class Ending { kClean, kKilled };

  // Runs one script in the current home and makes the checks that hold for any run, so tests add
  // only their own. Failures are recorded without stopping, and the result comes back even then;
  // after a failed display start it is a default ObsRun with an empty log.
  ObsRun Run(const std::string& script, const std::map<std::string, std::string>& env = {},
             Ending ending = Ending::kClean) {
    // Every later run would fail at once without its X server, so one that
    // ended (it has, once, under heavy load) is started again.
    if (!display_->Alive()) {
      std::cout << "Xvfb had ended; starting another\n";
      // The new display may get another number, which is why its name is read afresh for the run
      // below.
      delete display_;
      std::string error;
      display_ = HeadlessDisplay::Start(&error).release();
      if (display_ == nullptr) {
        ADD_FAILURE() << error;
        return ObsRun();
      }
    }
    ObsRun run = home_->Run(display_->name(), script, env, kRunTimeoutS);
    std::cout << "OBS run: " << run.seconds << " s\n";
    lastLog_ = run.log;
    EXPECT_TRUE(run.exited) << "OBS was still running after " << kRunTimeoutS << " s:\n";
    // A driver that runs out of time quits OBS in the regular way, so the exit code need not show
    // it; these two log lines do.
    EXPECT_EQ(run.log.find("[orv-test-driver] quitting OBS: timed out"), std::string::npos);
    EXPECT_EQ(run.log.find("[orv-test-driver] step timed out"), std::string::npos);
    if (ending == Ending::kClean) {
      EXPECT_EQ(run.exitCode, 0);
      // Library start and stop beside OBS's own curl and OpenSSL use: a clean unload, nothing leaked.
      EXPECT_NE(run.log.find("[orv-recording-upload] unloaded"), std::string::npos);
      // The line end belongs to the pattern: without it "10" or "17" leaks would match on their
      // first digit.
      EXPECT_TRUE(std::regex_search(
          run.log, std::regex(std::string("Number of memory leaks: ") + kObsOwnLeaks + "\n")));
    } else {
      // 128 + 9 = 137, the form in which ObsHome::Run reports a signal. Any other code means that
      // OBS ended before the script's kill.
      EXPECT_EQ(run.exitCode, 128 + SIGKILL);
    }
    // Checked for both endings, but only for the server's standard secret and token; tests with
    // other secrets look for those themselves.
    for (const char* secret : {orvtest::kStsKeySecret, orvtest::kStsToken})
      EXPECT_EQ(run.log.find(secret), std::string::npos) << "a secret reached OBS's log";
    return run;
  }

  // A recording of this home and the object it became, byte for byte.
  void ExpectUploaded(const std::string& recording, const std::string& key) {
    std::string local = orvtest::readFile(recording);
    // Rules out a missing or empty recording, which could otherwise equal an object that is empty
    // as well.
    ASSERT_FALSE(local.empty()) << recording;
    std::string object = server_->objectBytes(orvtest::kBucket, key);
    // Digests are compared instead of the bytes, so a mismatch prints two short strings and not a
    // whole video.
    EXPECT_EQ(orvtest::md5Hex(object), orvtest::md5Hex(local))
        << "object " << key << " differs from " << recording;
  }
  // For the "obs/{file}" template of Settings(). Tests with a date and time in the key take it
  // from the log with UploadedKeys and pass it in.
  void ExpectUploaded(const std::string& recording) {
    ExpectUploaded(recording, "obs/" + BaseName(recording));
  }

  static HeadlessDisplay* display_;
  static std::string* setupError_;
  std::unique_ptr<orvtest::OssServer> server_;
  std::unique_ptr<ObsHome> home_;
  std::string lastLog_;
};

HeadlessDisplay* ObsPluginTest::display_ = nullptr;
std::string* ObsPluginTest::setupError_ = nullptr;

TEST_F(ObsPluginTest, UploadsTheRecordingWhenItStopsFromTheUnpackedArchive) {
  // Credentials from the environment, the rest from the settings file.
  json settings = Settings();
  // With the three fields gone from the file, the upload can succeed only if the plugin takes them
  // from the environment passed to Run.
  settings.erase("accessKeyId");
  settings.erase("accessKeySecret");
  settings.erase("securityToken");
  home_->WriteSettings(settings);
  ObsRun run = Run(Lines({"record 3000", "wait-uploads 1", "quit"}),
                   {{"OSS_ACCESS_KEY_ID", orvtest::kStsKeyId},
                    {"OSS_ACCESS_KEY_SECRET", orvtest::kStsKeySecret},
                    {"OSS_SESSION_TOKEN", orvtest::kStsToken}});
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  ExpectUploaded(recordings[0]);
  EXPECT_NE(run.log.find("[orv-recording-upload] uploaded " + recordings[0]), std::string::npos);
  EXPECT_NE(run.log.find("(result 0)"), std::string::npos);
  // The library OBS runs is the one from the archive, found through $ORIGIN.
  EXPECT_NE(run.log.find("upload library loaded from " + home_->pluginsDir() +
                         "/orv-recording-upload/bin/64bit/liborvmediaupload.so"),
            std::string::npos);
  // The library's own lines, through libobs's blog, in OBS's log file.
  EXPECT_NE(run.log.find("config_.threadNum 2, limitSpeed 0"), std::string::npos);
  EXPECT_NE(run.log.find("ResumableUploadObject fin"), std::string::npos);
}

// Recordings uploaded while OBS wrote them: their parts went during the
// recording, were read back at the stop, and those the container rewrote at
// its end went again (the library's line, which OBS writes with --verbose).
void ExpectSentLive(const std::string& log, const std::vector<std::string>& recordings) {
  // Called after the recordings have been compared byte by byte. That alone would also pass for a
  // file sent after the stop, so this looks in the log for proof that parts went earlier.
  for (const std::string& recording : recordings) {
    EXPECT_NE(log.find("uploading " + recording + " live to "), std::string::npos) << recording;
    std::smatch m;
    // The path goes into a regular expression, so its special characters get a backslash: "$&"
    // stands for the matched character, and ".mkv" becomes "\.mkv".
    std::regex complete("uploaded " +
                        std::regex_replace(recording, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                        " live \\(complete ([0-9.]+) s after OBS closed the file\\)");
    ASSERT_TRUE(std::regex_search(log, m, complete)) << "no live upload completed for " << recording;
    std::cout << BaseName(recording) << ": complete " << m[1] << " s after OBS closed the file\n";
  }
  std::regex cost(
      "live upload: (\\d+) parts read back at the end \\((\\d+) bytes\\), (\\d+) of them sent again");
  size_t lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), cost), end; it != end; ++it, ++lines) {
    std::cout << "a live upload's end: " << (*it)[1] << " parts read back (" << (*it)[2] << " bytes), "
              << (*it)[3] << " sent again\n";
    // Both containers used here change bytes near the start of the file when it is closed, so at
    // least the part holding those bytes must differ on reading back and go again.
    EXPECT_GT(std::stoi((*it)[3]), 0) << "the container rewrote earlier bytes, and no part went again";
  }
  // A live upload that sent nothing while OBS recorded reads nothing back.
  EXPECT_EQ(lines, recordings.size()) << "not every file went in parts while OBS recorded";
}

// The mkv case with a single file; ExpectSentLive then tells a live upload from one that started
// at the stop.
TEST_F(ObsPluginTest, UploadsAnMkvRecordingWhileOBSWritesItAndCompletesItAtTheStop) {
  home_->SetRecording("mkv");
  json live = Settings();
  live["uploadMode"] = "live";
  home_->WriteSettings(live);
  ObsRun run = Run(Lines({"record 4000", "wait-uploads 1", "quit"}));
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  ASSERT_EQ(recordings[0].substr(recordings[0].size() - 4), ".mkv");
  ExpectUploaded(recordings[0]);
  ExpectSentLive(run.log, recordings);
  // A queue entry names its recording under "file", so the missing key means that the finished
  // upload has left the queue.
  EXPECT_EQ(orvtest::readFile(home_->queueFile()).find("\"file\""), std::string::npos);
}

// Two stretches of 3 s with a split between them: the first file closes while OBS goes on
// recording, so its upload completes while the second file's is under way or about to begin.
// wait-uploads 2 covers both.
TEST_F(ObsPluginTest, UploadsEachFileOfASplitMp4RecordingWhileOBSWritesIt) {
  home_->SetRecording("mp4");
  json live = Settings();
  live["uploadMode"] = "live";
  home_->WriteSettings(live);
  ObsRun run = Run(Lines(
      {"start-recording", "sleep 3000", "split", "sleep 3000", "stop-recording", "wait-uploads 2", "quit"}));
  auto recordings = home_->Recordings();
  // The loop and the index 1 below need both files, so this has to stop the test.
  ASSERT_EQ(recordings.size(), 2u) << "the split made no second file";
  EXPECT_NE(run.log.find("the recording goes on in " + recordings[1]), std::string::npos);
  for (const std::string& recording : recordings) {
    ASSERT_EQ(recording.substr(recording.size() - 4), ".mp4");
    ExpectUploaded(recording);
  }
  ExpectSentLive(run.log, recordings);
}

// OBS ends while a live upload runs: it quits or dies while it records, or
// quits while the upload completes after the stop. The next start completes
// the same multipart upload from its checkpoint, the file byte for byte.
TEST_F(ObsPluginTest, AnOBSThatEndsDuringALiveUploadHasItCompletedAtTheNextStart) {
  // One way for OBS to end, with what it must leave behind. A limitSpeed of 0 means that the field
  // is left out of the settings.
  struct Case {
    const char* name;
    std::string steps;
    Ending ending;
    int64_t limitSpeed;     // KiB/s in total: slow enough that the stop comes mid-way
    const char* queued;     // the queue entry's state OBS left
    const char* logLine;    // what the plugin said before the end
  } cases[] = {
      {"quit while recording", Lines({"start-recording", "sleep 4000", "quit"}), Ending::kClean, 0, "finishing",
       "OBS quits while recording "},
      {"killed while recording", Lines({"start-recording", "sleep 4000", "kill"}), Ending::kKilled, 0, "recording",
       "queued, and uploaded while OBS writes it"},
      {"quit while the upload completes",
       Lines({"start-recording", "sleep 4000", "stop-recording", "sleep 1000", "quit"}), Ending::kClean, 100,
       "stopped", "its live upload finishes"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already made a fresh server and home for the first case; later ones need their
    // own, or the queue would hold the previous recording.
    if (!first) FreshStart();
    if (HasFatalFailure()) return;
    first = false;
    home_->SetRecording("mkv");
    json live = Settings();
    live["uploadMode"] = "live";
    json slow = live;
    // Only the third case is slowed: its quit comes 1 s after the stop, and at full speed the
    // upload could be complete by then.
    if (c.limitSpeed > 0) slow["limitSpeed"] = c.limitSpeed;
    home_->WriteSettings(slow);
    ObsRun ended = Run(c.steps, {}, c.ending);
    auto recordings = home_->Recordings();
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_NE(ended.log.find("uploading " + recordings[0] + " live to "), std::string::npos);
    EXPECT_NE(ended.log.find(c.logLine), std::string::npos);
    json queue = json::parse(orvtest::readFile(home_->queueFile()));
    ASSERT_EQ(queue["recordings"].size(), 1u) << queue.dump();
    EXPECT_EQ(queue["recordings"][0]["state"], c.queued) << queue.dump();
    EXPECT_EQ(queue["recordings"][0]["live"], true) << queue.dump();
    // A killed OBS writes neither of the two lines, so the time between them exists only for a
    // quit.
    if (c.ending == Ending::kClean) {
      // The quit waits for the library's stop, not for the transfer.
      int64_t asked = LineTimeMs(ended.log, "stopping: the queue and any checkpoint stay");
      int64_t returned = LineTimeMs(ended.log, "upload of [^\\n]* stopped \\(result -6\\)");
      ASSERT_GE(asked, 0);
      ASSERT_GE(returned, 0) << "the live upload was not stopped by the quit";
      EXPECT_LT(returned - asked, orvtest::scaledMs(1000));
      std::cout << c.name << ": stop took " << returned - asked << " ms\n";
    }
    // Taken before the reset below, which would wipe the parts and the upload id that the resumed
    // run is compared with.
    json before = QuietStats(*server_);
    std::string firstUpload;
    std::set<int> firstParts = PartNumbers(before, &firstUpload);
    EXPECT_FALSE(firstParts.empty()) << "no part went while OBS recorded";
    // Without this a run that had already completed the object would pass the rest, with nothing
    // left to resume.
    EXPECT_FALSE(server_->objectExists(orvtest::kBucket, "obs/" + BaseName(recordings[0])))
        << "complete before OBS ended";
    server_->resetStats();

    // The second run has no speed limit, so the remainder fits into the run's time bound.
    home_->WriteSettings(live);
    ObsRun resumed = Run(Lines({"wait-uploads 1", "quit"}));
    EXPECT_NE(resumed.log.find("1 recordings in the queue"), std::string::npos);
    ExpectUploaded(recordings[0]);
    json after = QuietStats(*server_);
    std::string secondUpload;
    std::set<int> secondParts = PartNumbers(after, &secondUpload);
    std::cout << c.name << ": parts " << firstParts.size() << " before the end, " << secondParts.size()
              << " after the restart\n";
    // Continuing the old upload needs no InitiateMultipartUpload. The counters were reset after
    // the first run, so a single one here means that the checkpoint was not used.
    EXPECT_EQ(after["requests"].value("InitiateMultipartUpload", 0), 0) << "the resume began a new upload";
    // If all parts had arrived before the end, the resume only has to complete the upload, sends
    // no part, and leaves no id to compare.
    if (!secondUpload.empty()) {
      EXPECT_EQ(secondUpload, firstUpload);
    }
    EXPECT_EQ(orvtest::readFile(home_->queueFile()).find("\"file\""), std::string::npos);
  }
}

// Starts without a settings file, so all values come through the widgets. The wrong secret is
// tested first and then replaced, which shows that each click uses what the window holds at that
// moment and not something saved.
TEST_F(ObsPluginTest, TheSettingsWindowTestsSavesAndShowsTheQueue) {
  const std::string screenshot = home_->file("settings-window.png");
  const char* wrongSecret = "WrongSecretValue0123456789abcdef";
  // The limit of 300 KiB/s keeps the upload going long enough: after wait-progress 20 and the 600
  // ms pause the recording must still be in the queue when log-queue and the screenshot run.
  ObsRun run = Run(Lines({
      "tools Recording Upload",
      "set endpoint " + server_->endpoint(),
      "set bucket " + std::string(orvtest::kBucket),
      "set keyTemplate obs/{date}/{time}-{file}",
      "set accessKeyId " + std::string(orvtest::kStsKeyId),
      "set accessKeySecret " + std::string(wrongSecret),
      "set securityToken " + std::string(orvtest::kStsToken),
      "set limitSpeed 300",
      "set threads 2",
      "set partSizeKiB 100",
      "click testConnection",
      "wait-text testResult SignatureDoesNotMatch",
      "set accessKeySecret " + std::string(orvtest::kStsKeySecret),
      "click testConnection",
      "wait-text testResult Connected",
      "click save",
      "wait-text saveResult Saved",
      "record 3000",
      "wait-progress 20",
      "sleep 600",  // the window shows the queue twice a second
      "log-queue",
      "screenshot " + screenshot,
      "wait-uploads 1",
      "quit",
  }));
  EXPECT_NE(run.log.find("[orv-test-driver] tools menu item: Recording Upload"), std::string::npos);
  EXPECT_NE(
      run.log.find("label testResult: The service refused the signature: the access key secret is wrong "
                   "(SignatureDoesNotMatch: "),
      std::string::npos);
  EXPECT_NE(run.log.find("label testResult: Connected: bucket test-bucket answers"), std::string::npos);
  // Run looks only for the server's real secret, so the wrong one typed in here needs its own
  // check.
  EXPECT_EQ(run.log.find(wrongSecret), std::string::npos);

  // Saved through the widgets, readable by this user only, in a folder the
  // plugin made for itself.
  struct stat st;
  ASSERT_EQ(::stat(home_->pluginConfigDir().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home_->settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json saved = json::parse(orvtest::readFile(home_->settingsFile()));
  EXPECT_EQ(saved["endpoint"], server_->endpoint());
  EXPECT_EQ(saved["objectKey"], "obs/{date}/{time}-{file}");
  EXPECT_EQ(saved["limitSpeed"], 300);
  // The script sets neither limitScope nor uploadMode, so these two lines fix the defaults that
  // the window saves.
  EXPECT_EQ(saved["limitScope"], "total");
  EXPECT_EQ(saved["uploadMode"], "afterStop");
  // Entered as 100 KiB in the window and stored in bytes: 100 * 1024 = 102400.
  EXPECT_EQ(saved["partSize"], 102400);

  // The queue view showed the recording while it went, and it went with the saved values.
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  // The row is built up to the progress column, so the character right after it must be the first
  // digit of the progress.
  std::string row = "queue row 0: " + BaseName(recordings[0]) + " | uploading | ";
  size_t at = run.log.find(row);
  ASSERT_NE(at, std::string::npos) << "no queue row while uploading";
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(run.log[at + row.size()]))) << "no progress in the row";
  EXPECT_NE(run.log.find("config_.threadNum 2, limitSpeed 150"), std::string::npos)
      << "300 KiB/s in total over 2 threads";
  // The key holds the time of the recording, which the test cannot know beforehand, so it is read
  // from the log.
  std::vector<std::string> keys = UploadedKeys(run.log);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NE(keys[0].find(BaseName(recordings[0])), std::string::npos) << keys[0];
  ExpectUploaded(recordings[0], keys[0]);

  ASSERT_TRUE(orvtest::fileExists(screenshot));
  // A PNG file starts with a non-text byte followed by these three letters, hence the offset of 1.
  EXPECT_EQ(orvtest::readFile(screenshot).substr(1, 3), "PNG");
  // Copied only if the variable is set; the original lies in the temporary home.
  if (const char* keep = std::getenv("ORV_OBS_SCREENSHOT_DIR")) {
    std::string copy = std::string(keep) + "/obs-settings-window.png";
    orvtest::writeFile(copy, orvtest::readFile(screenshot));
    std::cout << "screenshot of the settings window: " << copy << "\n";
  }
}

TEST_F(ObsPluginTest, ACredentialsCommandRenewsShortLivedTokensAcrossRecordings) {
  // Three temporary keys: the first two expire while OBS records.
  std::time_t now = std::time(nullptr);
  // A temporary key that both the server and the command's table get to know. Expiry counts from
  // now, before OBS has started, so OBS's start-up uses up part of the 7 s and 13 s.
  struct Key {
    std::string id, secret, token;
    std::time_t expires;
  } keys[] = {{"STS.RenewA", "RenewSecretA0123456789abcdef", "RenewTokenA0123456789", now + 7},
              {"STS.RenewB", "RenewSecretB0123456789abcdef", "RenewTokenB0123456789", now + 13},
              {"STS.RenewC", "RenewSecretC0123456789abcdef", "RenewTokenC0123456789", now + 3600}};
  orvtest::ServerOptions options;
  std::string table;
  // Each key goes to the server and into the table with the same expiry, so the server's view and
  // that of the command cannot drift apart.
  for (const Key& k : keys) {
    char expiration[32];
    std::tm utc{};
    gmtime_r(&k.expires, &utc);
    // The trailing Z says UTC, which is why gmtime_r fills the fields and not localtime_r.
    std::strftime(expiration, sizeof(expiration), "%Y-%m-%dT%H:%M:%SZ", &utc);
    options.extraCredentials.push_back({{"accessKeyId", k.id},
                                        {"accessKeySecret", k.secret},
                                        {"securityToken", k.token},
                                        {"expiration", expiration}});
    // The expiry comes first as plain seconds so that the shell can compare it with date +%s; the
    // ISO form at the end goes into the JSON unchanged.
    table +=
        std::to_string(k.expires) + " " + k.id + " " + k.secret + " " + k.token + " " + expiration + "\n";
  }
  // Replaces the server that SetUp started, since the extra keys are given at the start.
  // Settings() is called only after this, so it picks up the new endpoint.
  StartServer(options);
  // The command hands out the first key still valid, as a token service would.
  std::string tableFile = home_->file("keys.txt"), runs = home_->file("runs.txt");
  ASSERT_TRUE(orvtest::writeFile(tableFile, table));
  std::string command = home_->file("issue-credentials.sh");
  // The script adds a line to the runs file, then reads the table from the top and prints the
  // first key whose expiry lies ahead: A up to 7 s, then B up to 13 s, then C. Without a valid key
  // it exits with 1 and prints nothing.
  ASSERT_TRUE(orvtest::writeFile(
      command,
      "#!/bin/sh\necho run >> '" + runs + "'\nnow=$(date +%s)\n" +
          "while read -r expires id secret token iso; do\n"
          "  if [ \"$expires\" -gt \"$now\" ]; then\n"
          "    printf '{\"Credentials\":{\"AccessKeyId\":\"%s\",\"AccessKeySecret\":\"%s\","
          "\"SecurityToken\":\"%s\",\"Expiration\":\"%s\"}}' \"$id\" \"$secret\" \"$token\" \"$iso\"\n"
          "    exit 0\n  fi\ndone < '" +
          tableFile + "'\nexit 1\n"));
  ::chmod(command.c_str(), 0700);
  json settings = Settings();
  settings.erase("accessKeyId");
  settings.erase("accessKeySecret");
  settings.erase("securityToken");
  settings["credentialsCommand"] = command;
  home_->WriteSettings(settings);

  // The recordings and pauses alone add up to 2 + 3 + 2 + 3 + 2 = 12 s, so the third recording
  // ends well after key A has expired at 7 s.
  ObsRun run = Run(Lines({"record 2000", "wait-uploads 1", "sleep 3000", "record 2000", "wait-uploads 2",
                          "sleep 3000", "record 2000", "wait-uploads 3", "quit"}));
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 3u);
  for (const std::string& recording : recordings) ExpectUploaded(recording);
  size_t ran = Count(orvtest::readFile(runs), "run");
  std::cout << "the credentials command ran " << ran << " times\n";
  // A single run could have given only one key, and the third upload needs a later one than A. The
  // exact number depends on timing, so it is printed and only its lower bound is checked.
  EXPECT_GE(ran, 2u);
  EXPECT_NE(run.log.find("credentials command ran: credentials valid for"), std::string::npos);
  // These secrets are not the ones Run looks for, so each key is checked here.
  for (const Key& k : keys) {
    EXPECT_EQ(run.log.find(k.secret), std::string::npos) << "the command's secret reached OBS's log";
    EXPECT_EQ(run.log.find(k.token), std::string::npos) << "the command's token reached OBS's log";
  }
}

TEST_F(ObsPluginTest, ACredentialsCommandThatHangsOrPrintsGarbageGivesOneLineAndKeepsTheRecording) {
  // In German this time: the plugin's texts come from its locale files.
  home_->SetLanguage("de-DE");
  json hangs = Settings();
  hangs.erase("accessKeyId");
  hangs.erase("accessKeySecret");
  hangs.erase("securityToken");
  hangs["credentialsCommand"] = "sleep 30";
  hangs["credentialsTimeout"] = 2;
  // A copy of the first settings, with the fields already erased and the same 2 s limit; only the
  // command differs.
  json garbage = hangs;
  garbage["credentialsCommand"] = "echo AccessKeySecret=PrintedSecret0123";
  home_->WriteSettings(hangs);
  // The 3.5 s pause outlasts the command's limit of 2 s, so the first failure is logged before the
  // settings are replaced. The new command is then tried on the same queued recording.
  ObsRun run =
      Run(Lines({"record 1500", "sleep 3500", "replace-settings " + SettingsFile("garbage.json", garbage),
                 "sleep 1500", "quit"}));
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  // Exactly one: the recording stays queued, and a retry that wrote the line again would fill the
  // log.
  EXPECT_EQ(Count(run.log, "no credentials for " + recordings[0] +
                               ": the credentials command did not finish within 2 s; it stays queued"),
            1u);
  EXPECT_EQ(Count(run.log, "no credentials for " + recordings[0] +
                               ": the credentials command printed no JSON object; it stays queued"),
            1u);
  // The command's output may hold a secret even when it is no JSON, so the error line must not
  // quote it.
  EXPECT_EQ(run.log.find("PrintedSecret0123"), std::string::npos);
  EXPECT_NE(orvtest::readFile(home_->queueFile()).find(BaseName(recordings[0])), std::string::npos);
  EXPECT_FALSE(server_->objectExists(orvtest::kBucket, "obs/" + BaseName(recordings[0])));
  EXPECT_NE(run.log.find("settings under Tools > Aufnahmen hochladen"), std::string::npos);
}

// Two recordings are queued when OBS is killed: one partly sent at 100 KiB/s, the other stopped
// while the first was going. The next start must upload both, under keys with the times at which
// they stopped.
TEST_F(ObsPluginTest, ARecordingStoppedDuringAnUploadSurvivesAKillAndKeepsItsStopTime) {
  json slow = Settings();
  slow["objectKey"] = "obs/{date}/{time}-{file}";
  slow["limitSpeed"] = 100;
  home_->WriteSettings(slow);
  ObsRun killed = Run(Lines({"record 3000", "wait-progress 5", "record 1500", "kill"}), {}, Ending::kKilled);
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 2u);
  // The driver's own lines give the stop times on the same clock as the keys.
  std::vector<int64_t> stops = LineTimesMs(killed.log, "\\[orv-test-driver\\] recording \\d stopped");
  ASSERT_EQ(stops.size(), 2u);
  std::string queue = orvtest::readFile(home_->queueFile());
  for (const std::string& recording : recordings)
    EXPECT_NE(queue.find(BaseName(recording)), std::string::npos) << "lost at the kill: " << queue;

  json fast = slow;
  // Without a limit both files go within the second run.
  fast.erase("limitSpeed");
  home_->WriteSettings(fast);
  // Later than the stop by more than the key's one-second steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int64_t restarted = WallMsOfDay();
  ObsRun resumed = Run(Lines({"wait-uploads 2", "quit"}));
  std::vector<std::string> keys = UploadedKeys(resumed.log);
  ASSERT_EQ(keys.size(), 2u);
  // Recordings are sorted by name and keys stand in the order of upload, so pairing them by index
  // also checks that the queue kept its order.
  for (size_t i = 0; i < 2; ++i) {
    ExpectUploaded(recordings[i], keys[i]);
    // The key's time is when the recording stopped, not when it went.
    int64_t keyTime = KeyTimeMs(keys[i]);
    // The stop time is cut to whole seconds like the key, so 47045678 becomes 47045000; the 2 s
    // left allow for the plugin and the driver noting the stop at slightly different moments.
    EXPECT_LE(std::abs(keyTime - stops[i] / 1000 * 1000), 2000) << keys[i];
  }
  // A key made after the restart could lie at most 999 ms before it, through the cut to whole
  // seconds, so being more than 1000 ms earlier excludes that.
  EXPECT_LT(KeyTimeMs(keys[1]), restarted - 1000) << "the second key carries the restart's time: " << keys[1];
}

// The limit is a total that the plugin divides by the threads: 200 gives 100 KiB/s for each of the
// 2 connections, and 20 gives the 10 that the log line below names.
TEST_F(ObsPluginTest, ALimitLoweredDuringAnUploadShowsAtTheServerWithinTwoSeconds) {
  json fast = Settings();
  fast["limitSpeed"] = 200;  // in total, over 2 threads
  json slow = fast;
  slow["limitSpeed"] = 20;
  home_->WriteSettings(fast);
  std::string slowFile = SettingsFile("slow.json", slow);
  // Bytes the server received, sampled on the log's clock.
  std::vector<std::pair<int64_t, int64_t>> samples;
  std::atomic<bool> done{false};
  // Samples every 100 ms while Run blocks the main thread. The vector needs no lock because the
  // main thread reads it only after join().
  std::thread sampler([&] {
    while (!done) {
      samples.emplace_back(WallMsOfDay(), server_->stats()["bytesIn"].get<int64_t>());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The pauses are there for the measurement: 1.5 s before the change to fill the window of one
  // second, and 3 s after it for the two seconds looked at. The upload is not meant to finish.
  ObsRun run = Run(Lines({"record 4000", "wait-progress 3", "sleep 1500", "replace-settings " + slowFile,
                          "sleep 3000", "quit"}));
  done = true;
  sampler.join();
  int64_t changed = LineTimeMs(run.log, "the running upload now has 10 KiB/s per connection");
  ASSERT_GE(changed, 0) << "the new limit never reached the running upload";
  // The byte count of the last sample at or before ms, or 0 if there is none. Samples are in order
  // of time, so the last assignment wins.
  auto bytesAt = [&](int64_t ms) {
    int64_t bytes = 0;
    for (const auto& [at, in] : samples)
      if (at <= ms) bytes = in;
    return bytes;
  };
  double before = (bytesAt(changed) - bytesAt(changed - 1000)) / 1024.0;
  // Skips the first second after the change, in which data already handed to the connection may
  // still arrive, and measures the one after it.
  double after = (bytesAt(changed + 2000) - bytesAt(changed + 1000)) / 1024.0;
  std::cout << "KiB/s at the server: " << before << " before the change, " << after
            << " in its second second\n";
  // Both bounds leave a factor of two: at least half of the old 200 KiB/s, and less than twice the
  // new 20.
  EXPECT_GT(before, 100);
  EXPECT_LT(after, 40);
}

// Stops an upload at half and lets a second run finish it. The server's record of parts from both
// runs must fit together without a gap or a repeat.
TEST_F(ObsPluginTest, QuitHalfwayThenResumesFromQueueAndCheckpoint) {
  json slow = Settings();
  slow["limitSpeed"] = 200;  // KiB/s in total: a few seconds for the recording
  home_->WriteSettings(slow);
  ObsRun stopped = Run(Lines({"record 3000", "wait-progress 50", "quit"}));
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  // This run must have been interrupted; had the upload been complete at the quit, nothing below
  // would mean anything.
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
  // With fewer than two reports the loop below would compare nothing and pass. The 990 allows 10
  // ms of slack in the log's times.
  EXPECT_GE(reports.size(), 2u);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i] - reports[i - 1], 990) << "report " << i;

  // Read before the reset, once the last requests of the stopped run have arrived; a part that
  // came in late would otherwise seem to belong to the second run.
  json before = QuietStats(*server_);
  std::string firstUpload;
  std::set<int> firstParts = PartNumbers(before, &firstUpload);
  server_->resetStats();

  home_->WriteSettings(Settings());
  ObsRun resumed = Run(Lines({"wait-uploads 1", "quit"}));
  EXPECT_NE(resumed.log.find("1 recordings in the queue"), std::string::npos);
  EXPECT_NE(resumed.log.find("(result 0)"), std::string::npos);
  ExpectUploaded(recordings[0]);

  json after = QuietStats(*server_);
  std::string secondUpload;
  std::set<int> secondParts = PartNumbers(after, &secondUpload);
  int64_t size = static_cast<int64_t>(orvtest::readFile(recordings[0]).size());
  // Rounds up, because the last part may be short: 250000 bytes give (250000 + 102399) / 102400 =
  // 3 parts.
  int partCount = static_cast<int>((size + kPartSize - 1) / kPartSize);
  std::cout << "parts: " << firstParts.size() << " before the quit, " << secondParts.size()
            << " after the restart, " << partCount << " in all\n";
  EXPECT_FALSE(firstParts.empty());
  EXPECT_FALSE(secondParts.empty());
  EXPECT_EQ(secondUpload, firstUpload) << "the resume started a new multipart upload";
  EXPECT_EQ(after["requests"].value("InitiateMultipartUpload", 0), 0) << after.dump();
  std::set<int> all = firstParts;
  for (int n : secondParts) {
    // A part that had arrived before the quit must not go again.
    EXPECT_EQ(firstParts.count(n), 0u) << "part " << n << " was sent again";
    all.insert(n);
  }
  // The two sets do not overlap, so their union has as many parts as the file only if none is
  // missing.
  EXPECT_EQ(static_cast<int>(all.size()), partCount) << before.dump() << "\n" << after.dump();
  EXPECT_EQ(orvtest::readFile(home_->queueFile()).find(BaseName(recordings[0])), std::string::npos);
}

// The JSON breaks off after the first key. The recording is still queued, and replacing the file
// while OBS runs is enough to send it, without a restart.
TEST_F(ObsPluginTest, ARecordingMadeWhileTheSettingsAreBrokenGoesOnceTheyAreFixed) {
  home_->WriteSettingsText("{\"endpoint\": ");
  ObsRun run =
      Run(Lines({"record 2000", "sleep 500", "replace-settings " + SettingsFile("fixed.json", Settings()),
                 "wait-uploads 1", "quit"}));
  // The count of matches must be 1: the error is reported once and not on each further look at the
  // same broken file.
  std::regex disabled("uploads disabled: [^\n]*settings.json: the settings are not valid JSON\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(run.log.begin(), run.log.end(), disabled), std::sregex_iterator()),
      1);
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_NE(
      run.log.find("queued " + recordings[0] + " (1 waiting); it is uploaded once the settings are valid"),
      std::string::npos);
  ExpectUploaded(recordings[0]);
}

// The quit itself ends the recording here, after which no time is left to upload it. The plugin
// therefore has to put it in the queue on the way out, and the next start sends it with no new
// recording.
TEST_F(ObsPluginTest, QuitDuringARecordingUploadsItAtTheNextStart) {
  home_->WriteSettings(Settings());
  ObsRun quit = Run(Lines({"start-recording", "sleep 3000", "quit"}));
  EXPECT_NE(quit.log.find("OBS quits while recording"), std::string::npos);
  auto recordings = home_->Recordings();
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_NE(orvtest::readFile(home_->queueFile()).find(BaseName(recordings[0])), std::string::npos);
  ObsRun resumed = Run(Lines({"wait-uploads 1", "quit"}));
  EXPECT_NE(resumed.log.find("(result 0)"), std::string::npos);
  ExpectUploaded(recordings[0]);
}

// A refusal is no reason to drop a recording: both stay queued over a restart and a second
// refusal, until valid settings arrive.
TEST_F(ObsPluginTest, RefusedCredentialsKeepTheRecordingQueued) {
  json settings = Settings();
  settings["accessKeyId"] = "STS.NoSuchKeyId";
  home_->WriteSettings(settings);
  // Waits for a result and not for an upload, since with this key no upload succeeds. The second
  // recording shows that the refusal does not disturb OBS.
  ObsRun run = Run(Lines({"record 3000", "wait-results 1", "record 1000", "sleep 500", "quit"}));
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
  ObsRun retried = Run(Lines({"wait-results 1", "replace-settings " + SettingsFile("fixed.json", Settings()),
                              "wait-uploads 2", "quit"}));
  // The old settings are still in place when OBS starts again, so the refusal must appear in this
  // log as well before the fixed file takes over.
  EXPECT_NE(retried.log.find("refused (result -5)"), std::string::npos);
  for (const std::string& recording : recordings) ExpectUploaded(recording);
  EXPECT_EQ(orvtest::readFile(home_->queueFile()).find("\"file\""), std::string::npos)
      << orvtest::readFile(home_->queueFile());
}

}  // namespace
}  // namespace orvtest

// Checks the programs, then enters the private network, then runs the tests. The order matters:
// Xvfb, OBS and the server are started by the tests and so inherit the namespace with only
// loopback in it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The one reason to skip: OBS Studio (or Xvfb) is not installed here.
  if (!orvtest::OnPath("obs") || !orvtest::OnPath("Xvfb")) {
    std::cout << "OBS Studio or Xvfb is not installed: skipped\n";
    // Neither 0 nor 1, so whoever runs this program can tell a skip from a pass and a failure.
    return 77;
  }
  std::string error;
  if (!orvtest::EnterPrivateNetwork(&error)) {
    std::cerr << "cannot make a private network namespace: " << error << "\n";
    // A failure and not a skip: without the namespace the tests would run on the machine's own
    // network.
    return 1;
  }
  return RUN_ALL_TESTS();
}
