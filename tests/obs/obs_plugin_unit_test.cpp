// The OBS plugin's own file formats: settings, object-key templates, the
// queue file. The plugin inside OBS is obs_plugin_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "credentials_command.h"
#include "object_key.h"
#include "recording_queue.h"
#include "redact.h"
#include "test_files.h"
#include "upload_queue.h"
#include "upload_settings.h"

namespace orvobs {
namespace {

// Placed in inputs as the access key secret, so that a test can search an error text for it. Some
// inputs below spell the same characters out inside a raw string. Change both together, or the
// searches for kSecret would pass without testing anything.
constexpr const char kSecret[] = "SecretValue0123";

// An environment with nothing set: null means unset, as in the map lookup of the next test but
// one. Passing it keeps OSS_ variables of the host out of the result.
const char* NoEnv(const char*) { return nullptr; }

// Builds a settings object from the three credentials and `rest`, a comma-separated list of
// members without braces. `rest` must not be empty: the credentials end in a comma, and a closing
// brace right after it would not be valid JSON.
std::string WithCredentials(const std::string& rest) {
  return std::string(R"({"accessKeyId":"id","accessKeySecret":")") + kSecret + R"(","securityToken":"tok",)" +
         rest + "}";
}

TEST(UploadSettingsTest, AcceptsGoodSettings) {
  UploadSettings s;
  std::string error;
  ASSERT_TRUE(ParseUploadSettings(
      WithCredentials(R"("endpoint":"http://127.0.0.1:9","bucket":"b","objectKey":"x/{file}",)"
                      R"("limitSpeed":64,"threads":2,"partSize":102400)"),
      &NoEnv, &s, &error))
      << error;
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(s.keyTemplate, "x/{file}");
  EXPECT_EQ(s.limitSpeed, 64);
  EXPECT_EQ(s.threads, 2);
  EXPECT_EQ(s.partSize, 102400);

  EXPECT_EQ(s.mode, UploadMode::kAfterStop) << "uploads go after the stop unless the settings say live";
  ASSERT_TRUE(ParseUploadSettings(WithCredentials(R"("endpoint":"e","bucket":"b","uploadMode":"live")"),
                                  &NoEnv, &s, &error));
  EXPECT_EQ(s.mode, UploadMode::kLive);
  // The same `s` is parsed into again, now without the optional settings. The defaults asserted
  // below therefore also show that nothing is left from an earlier text, such as the 64, 2 and
  // 102400 of the first one. 8388608 is 8 MiB.
  ASSERT_TRUE(ParseUploadSettings(WithCredentials(R"("endpoint":"e","bucket":"b")"), &NoEnv, &s, &error));
  EXPECT_EQ(s.keyTemplate, kDefaultKeyTemplate);
  EXPECT_EQ(s.limitSpeed, 0);
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.partSize, 8388608);
}

TEST(UploadSettingsTest, CredentialsComeFromTheEnvironmentWhenAbsent) {
  std::map<std::string, std::string> env = {{"OSS_ACCESS_KEY_ID", "env-id"},
                                            {"OSS_ACCESS_KEY_SECRET", "env-secret"},
                                            {"OSS_SESSION_TOKEN", "env-tok"}};
  // Captures the map by reference, so the erase further down is seen by the next parse. The
  // pointer it returns belongs to the string in the map and is good only while that entry stays
  // unchanged.
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  UploadSettings s;
  std::string error;
  // The id is set in both places and the file's value must win, while the secret and the token are
  // filled in from the environment. The choice is made field by field, not for the credentials as
  // a whole.
  ASSERT_TRUE(
      ParseUploadSettings(R"({"endpoint":"e","bucket":"b","accessKeyId":"file-id"})", lookup, &s, &error));
  EXPECT_EQ(s.accessKeyId, "file-id");
  EXPECT_EQ(s.accessKeySecret, "env-secret");
  EXPECT_EQ(s.securityToken, "env-tok");
  // With one of the three variables gone the parse must fail and name it. `s` still holds
  // "env-tok" from the parse before, so this also shows that an old token does not count as a
  // present one.
  env.erase("OSS_SESSION_TOKEN");
  EXPECT_FALSE(ParseUploadSettings(R"({"endpoint":"e","bucket":"b"})", lookup, &s, &error));
  EXPECT_NE(error.find("OSS_SESSION_TOKEN"), std::string::npos) << error;
}

TEST(UploadSettingsTest, RejectsBrokenSettingsWithOneLineAndNoSecret) {
  // `says` is a fragment the error must contain, so that a case cannot pass by being refused for
  // some other reason. The last case is written out without WithCredentials because the secret
  // itself has the wrong type there.
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"", "not valid JSON"},
      {"{\"endpoint\":", "not valid JSON"},
      {"[1]", "one JSON object"},
      {WithCredentials(R"("bucket":"b")"), "\"endpoint\" is missing"},
      {WithCredentials(R"("endpoint":"","bucket":"b")"), "\"endpoint\" is missing or empty"},
      {WithCredentials(R"("endpoint":7,"bucket":"b")"), "\"endpoint\" must be a string"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","limitspeed":1)"), "unknown setting \"limitspeed\""},
      {WithCredentials(R"("endpoint":"e","bucket":"b","limitSpeed":-1)"), "\"limitSpeed\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","limitSpeed":"9")"), "\"limitSpeed\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","threads":0)"), "\"threads\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","partSize":1000)"), "\"partSize\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","objectKey":"{who}")"), "unknown field"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","uploadMode":"soon")"), "\"uploadMode\" must be"},
      {R"({"endpoint":"e","bucket":"b","accessKeyId":"i","accessKeySecret":7})", "must be a string"},
  };
  // A fresh `s` for each case keeps one refused text from influencing the next.
  for (const Case& c : cases) {
    UploadSettings s;
    std::string error;
    EXPECT_FALSE(ParseUploadSettings(c.text, &NoEnv, &s, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // This check bites in the cases built by WithCredentials, whose text carries the secret. The
    // error may name a setting but must not repeat the text it was found in.
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
  }
}

TEST(UploadSettingsTest, ACredentialsCommandStandsInForFixedCredentials) {
  UploadSettings s;
  std::string error;
  // NoEnv supplies nothing and the text has no key, so without the command this parse would fail
  // as the one without OSS_SESSION_TOKEN does. The quotes around "my role" are escaped once for
  // JSON and belong to the command line.
  ASSERT_TRUE(ParseUploadSettings(
      R"({"endpoint":"e","bucket":"b","credentialsCommand":"/opt/sts \"my role\" --json","credentialsTimeout":5})",
      &NoEnv, &s, &error))
      << error;
  EXPECT_EQ(s.credentialsTimeoutS, 5);
  // Parsing leaves the id empty; what the command prints is read separately, by
  // ParseCredentialsOutput.
  EXPECT_TRUE(s.accessKeyId.empty());
  // These go to ParseSettingsDocument, which does not insist on an endpoint or a bucket.
  // ParseUploadSettings would refuse such short texts for the missing endpoint and so prove
  // nothing about the command or its timeout. A blank command and timeouts of 0 and 121 are
  // refused, while 5 was taken above.
  for (const char* bad : {R"({"credentialsCommand":"\"unclosed"})", R"({"credentialsCommand":"   "})",
                          R"({"credentialsTimeout":0})", R"({"credentialsTimeout":121})"}) {
    EXPECT_FALSE(ParseSettingsDocument(bad, &s, &error)) << bad;
  }
}

// A total is divided by threads times uploads, rounded down: 100 over 3 threads gives 33, and 300
// over 3 threads of 2 uploads gives 50. 2 over 8 threads would round to 0, the value of an unset
// limit, so it is raised to 1. An upload count of 0 is treated as 1, giving 300 / 3 = 100. A
// per-connection limit passes through unchanged.
TEST(UploadSettingsTest, ATotalLimitIsSharedOutOverTheThreads) {
  struct Case {
    int64_t limit;
    LimitScope scope;
    int32_t threads;
    int32_t uploads;  // running at once: a live one beside another
    int64_t perConnection;
  } cases[] = {
      {0, LimitScope::kTotal, 3, 1, 0},
      {300, LimitScope::kTotal, 3, 1, 100},
      {100, LimitScope::kTotal, 3, 1, 33},
      {2, LimitScope::kTotal, 8, 1, 1},
      {300, LimitScope::kTotal, 3, 2, 50},
      {300, LimitScope::kTotal, 3, 0, 100},
      {100, LimitScope::kPerConnection, 3, 1, 100},
      {100, LimitScope::kPerConnection, 3, 2, 100},
  };
  for (const Case& c : cases) {
    UploadSettings s;
    s.limitSpeed = c.limit;
    s.limitScope = c.scope;
    s.threads = c.threads;
    EXPECT_EQ(PerConnectionLimit(s, c.uploads), c.perConnection)
        << c.limit << " over " << c.threads << " threads of " << c.uploads << " uploads";
  }
  UploadSettings s;
  std::string error;
  ASSERT_TRUE(ParseSettingsDocument(R"({"limitScope":"connection"})", &s, &error)) << error;
  EXPECT_EQ(s.limitScope, LimitScope::kPerConnection);
  // `s` holds kPerConnection from the line above, so an empty document must put the scope back to
  // its default, not merely leave it alone.
  ASSERT_TRUE(ParseSettingsDocument("{}", &s, &error)) << error;
  EXPECT_EQ(s.limitScope, LimitScope::kTotal) << "a limit is a total unless the settings say otherwise";
  EXPECT_FALSE(ParseSettingsDocument(R"({"limitScope":"each"})", &s, &error));
}

TEST(UploadSettingsTest, SavedSettingsReadBackAndOnlyTheOwnerCanReadThem) {
  orvtest::TempDir dir;
  std::string path = dir.file("settings.json"), error;
  // The scope, mode, thread count and part size set here all differ from their defaults, so a
  // field that the save or the load forgets shows up as a default in `back`. The security token is
  // left empty on purpose for the last check.
  UploadSettings s;
  s.endpoint = "https://oss-cn-hangzhou.aliyuncs.com";
  s.bucket = "media";
  s.keyTemplate = "r/{date}/{time}-{file}";
  s.accessKeyId = "id";
  s.accessKeySecret = kSecret;
  s.limitSpeed = 512;
  s.limitScope = LimitScope::kPerConnection;
  s.mode = UploadMode::kLive;
  s.threads = 5;
  s.partSize = 1048576;
  ::umask(0);  // the mode must not depend on the host's umask
  ASSERT_TRUE(SaveSettingsDocument(path, s, &error)) << error;
  ::umask(022);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. With the umask at 0, a file created with 0666
  // would show as 0666 here, so 0600 can only come from the save itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  UploadSettings back;
  bool missing = false;
  ASSERT_TRUE(LoadSettingsDocument(path, &back, &missing, &error)) << error;
  EXPECT_EQ(back.keyTemplate, s.keyTemplate);
  EXPECT_EQ(back.accessKeySecret, kSecret);
  EXPECT_EQ(back.limitScope, LimitScope::kPerConnection);
  EXPECT_EQ(back.mode, UploadMode::kLive);
  EXPECT_EQ(back.threads, 5);
  EXPECT_EQ(back.partSize, 1048576);
  // Credentials left empty stay out of the file, for the environment to give.
  EXPECT_EQ(orvtest::readFile(path).find("securityToken"), std::string::npos);
}

TEST(UploadSettingsTest, MissingAndOversizedFilesAreRefused) {
  orvtest::TempDir dir;
  UploadSettings s;
  std::string error;
  EXPECT_FALSE(LoadUploadSettings(dir.file("absent.json"), &NoEnv, &s, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  // One byte over the limit. Blanks alone are no valid JSON either, so the refusal by itself would
  // say little; the error text has to show that the size was the reason.
  ASSERT_TRUE(orvtest::writeFile(dir.file("big.json"), std::string(kMaxSettingsBytes + 1, ' ')));
  EXPECT_FALSE(LoadUploadSettings(dir.file("big.json"), &NoEnv, &s, &error));
  EXPECT_NE(error.find("larger than 64 KiB"), std::string::npos) << error;
}

TEST(ObjectKeyTest, ExpandsTheTemplate) {
  // std::tm counts years from 1900 and months from 0, so 11 is December. mktime reads the fields
  // as local time and the expected names below are in local time too, which makes the result
  // independent of the host's time zone.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 24;
  local.tm_hour = 7;
  local.tm_min = 5;
  local.tm_sec = 9;
  // -1 lets mktime find out whether summer time applies. A fixed 0 would shift the hour by one in
  // zones that have summer time in December, and the expected 07-05-09 would fail there.
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  // {file} stands for the last part of the path, spaces and extension included, and a field may
  // stand anywhere in the template. An empty template, a leading slash, an unpaired brace and a
  // field name in the wrong case are refused. "fixed" shows that a template needs no field at all.
  struct Case {
    const char* keyTemplate;
    const char* key;  // null: refused
  } cases[] = {
      {"recordings/{date}/{file}", "recordings/2026-12-24/2026-12-24 07-05-09.mkv"},
      {"{date}_{time}_{file}", "2026-12-24_07-05-09_2026-12-24 07-05-09.mkv"},
      {"fixed", "fixed"},
      {"", nullptr},
      {"/abs/{file}", nullptr},
      {"{file", nullptr},
      {"file}", nullptr},
      {"{File}", nullptr},
  };
  for (const Case& c : cases) {
    std::string key, error;
    bool ok = ExpandObjectKey(c.keyTemplate, "/videos/2026-12-24 07-05-09.mkv", when, &key, &error);
    if (c.key == nullptr) {
      EXPECT_FALSE(ok) << c.keyTemplate << " -> " << key;
    } else {
      ASSERT_TRUE(ok) << c.keyTemplate << ": " << error;
      EXPECT_EQ(key, c.key) << c.keyTemplate;
    }
  }
  std::string key, error;
  // The template is valid in both calls and the path is what makes the key unusable: a name of
  // 1100 characters is longer than the 1023 bytes OSS allows for a key, and a path that ends in a
  // slash leaves no name for {file}.
  EXPECT_FALSE(ExpandObjectKey("{file}", "/videos/" + std::string(1100, 'a'), when, &key, &error));
  EXPECT_FALSE(ExpandObjectKey("{file}", "/videos/", when, &key, &error));
}

// Builds an entry as it would stand in the queue after a stop, without touching the disk; the file
// need not exist where only the queue file is tested. The negative number in the identity has to
// survive saving and loading.
QueuedRecording Stopped(const std::string& file, const std::string& key = "") {
  QueuedRecording r;
  r.file = file;
  r.stoppedAt = 1798095909;
  r.identity = {1234, -5, 7, 99};
  r.key = key;
  return r;
}

TEST(UploadQueueTest, SavesAndLoadsInOrder) {
  orvtest::TempDir dir;
  std::string path = dir.file("queue.json"), error;
  std::deque<QueuedRecording> queue;
  ASSERT_TRUE(LoadUploadQueue(path, &queue, &error)) << "a missing queue is an empty one: " << error;
  EXPECT_TRUE(queue.empty());
  // Has no identity, because a recording that is still being finished has no final size or time to
  // hold on to.
  QueuedRecording finishing;
  finishing.file = "/v/c.mkv";
  finishing.state = RecordingState::kFinishing;
  finishing.stoppedAt = 5;
  QueuedRecording live;  // being written, its file seen, uploaded live
  live.file = "/v/d.mkv";
  live.state = RecordingState::kRecording;
  live.startedAt = 1798095000;
  live.identity = {4096, 0, 7, 100};
  live.live = true;
  live.key = "k/d";
  QueuedRecording unseen;  // its file not created yet
  unseen.file = "/v/e.mkv";
  unseen.state = RecordingState::kRecording;
  unseen.startedAt = 1798095001;
  // The quoted name checks JSON escaping, and the entry without a key checks that an empty key
  // reads back as empty. Together the five entries cover the stopped, finishing and recording
  // states.
  queue = {Stopped("/v/a \"quoted\".mkv", "k/a"), Stopped("/v/b.mkv"), finishing, live, unseen};
  // The extremes of the signed and unsigned 64-bit ranges. A reader that went through a double
  // would lose digits above 2^53, and one with the wrong signedness would turn UINT64_MAX into -1.
  queue[1].identity = {INT64_MAX, INT64_MIN, UINT64_MAX, UINT64_MAX};
  queue[1].live = true;
  ASSERT_TRUE(SaveUploadQueue(path, queue, &error)) << error;
  // SaveUploadQueue uses path + ".tmp" on the way, and a successful save must not leave it behind.
  EXPECT_FALSE(orvtest::fileExists(path + ".tmp"));
  std::deque<QueuedRecording> loaded;
  ASSERT_TRUE(LoadUploadQueue(path, &loaded, &error)) << error;
  ASSERT_EQ(loaded.size(), 5u);
  EXPECT_EQ(loaded[0].file, "/v/a \"quoted\".mkv");
  EXPECT_EQ(loaded[0].key, "k/a");
  EXPECT_EQ(loaded[0].stoppedAt, 1798095909);
  EXPECT_TRUE(loaded[0].identity == queue[0].identity);
  EXPECT_EQ(loaded[1].key, "") << "no key until the first upload fixes it";
  EXPECT_TRUE(loaded[1].identity == queue[1].identity);
  EXPECT_FALSE(loaded[0].live);
  EXPECT_TRUE(loaded[1].live) << "a stopped recording whose live upload began goes on as one";
  EXPECT_EQ(loaded[2].state, RecordingState::kFinishing);
  EXPECT_EQ(loaded[3].state, RecordingState::kRecording);
  EXPECT_EQ(loaded[3].startedAt, 1798095000);
  EXPECT_TRUE(loaded[3].identity == live.identity);
  EXPECT_TRUE(loaded[3].live);
  EXPECT_EQ(loaded[3].key, "k/d");
  // Inode 0 marks an entry whose file has not been seen, which is how it can be told from one with
  // a known identity.
  EXPECT_EQ(loaded[4].identity.inode, 0u) << "a file not seen yet has no identity";
  EXPECT_EQ(loaded[4].startedAt, 1798095001);
}

TEST(UploadQueueTest, RefusesDamagedQueuesWhole) {
  // The members of one complete stopped entry, without its braces, so that a case below can cut it
  // short or append to it. On its own it is valid; what is added or left out makes the case fail.
  const std::string entry =
      R"("file":"/a","state":"stopped","stoppedAt":1,"size":1,"mtimeNs":1,"device":1,"inode":1)";
  // Versions 0 and 4 lie outside the range 1 to 3 that the other cases use. An identity must be
  // whole: an inode alone is refused. The last two cases name "size" twice and rely on the later
  // value counting; -1 is negative, and 18446744073709551615 does not fit a signed 64-bit size.
  const std::string damaged[] = {
      "",
      R"({"version":2,"recordings":[{)" + entry + "}",  // cut short
      R"({"version":4,"recordings":[]})",
      R"({"version":0,"recordings":[]})",
      R"({"version":1,"recordings":[{"key":"k"}]})",
      R"({"version":1,"recordings":[{"file":"/a","key":3}]})",
      R"({"version":1,"recordings":["/a"]})",
      R"({"version":3,"recordings":[{"file":"/a","state":"recording","inode":5}]})",
      R"({"version":3,"recordings":[{"file":"/a","state":"recording","live":"yes"}]})",
      R"({"version":3,"recordings":[{"file":"/a","state":"recording","startedAt":-4}]})",
      R"({"version":2})",
      R"({"version":2,"recordings":[7]})",
      R"({"version":2,"recordings":[{"file":"/a","state":"stopped","stoppedAt":1}]})",
      R"({"version":2,"recordings":[{"file":"","state":"finishing","stoppedAt":1}]})",
      R"({"version":2,"recordings":[{"file":"/a","state":"live","stoppedAt":1}]})",
      R"({"version":2,"recordings":[{"file":"/a","state":"finishing","stoppedAt":-1}]})",
      R"({"version":2,"recordings":[{"file":"/a","state":"finishing","stoppedAt":1,"key":3}]})",
      R"({"version":2,"recordings":[{)" + entry + R"(,"size":-1}]})",
      R"({"version":2,"recordings":[{)" + entry + R"(,"size":18446744073709551615}]})",
  };
  for (const std::string& text : damaged) {
    // Starts with an entry of its own, so that a parser which clears the queue or adds to it
    // before the whole text has proved good is caught: the size would no longer be 1.
    std::deque<QueuedRecording> queue = {Stopped("/kept")};
    std::string error;
    EXPECT_FALSE(ParseUploadQueue(text, &queue, &error)) << text;
    ASSERT_EQ(queue.size(), 1u) << "a damaged queue must not be half-read: " << text;
  }
}

TEST(UploadQueueTest, SaveNeverWritesThroughWhatStandsAtItsTemporaryName) {
  orvtest::TempDir dir;
  std::string path = dir.file("queue.json"), victim = dir.file("victim.txt"), error;
  ASSERT_TRUE(orvtest::writeFile(victim, "keep me"));
  // A link stands where the save wants its temporary file. Simply opening that name for writing
  // would follow the link and overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(SaveUploadQueue(path, {Stopped("/v/a.mkv", "k/a")}, &error)) << error;
  EXPECT_EQ(orvtest::readFile(victim), "keep me");
  std::deque<QueuedRecording> loaded;
  ASSERT_TRUE(LoadUploadQueue(path, &loaded, &error)) << error;
  ASSERT_EQ(loaded.size(), 1u);
  struct stat st;
  // lstat looks at the name itself. stat would follow a link and report its target as a regular
  // file, so a queue.json that had become a link to the victim would go unnoticed.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What stands at a queued path when its turn comes.
TEST(UploadQueueTest, OnlyTheRecordingThatWasQueuedGoes) {
  // `change` runs after the identity was read and before it is checked. It gets the folder as
  // well, for cases that need a second file. `what` only labels failures.
  struct Case {
    const char* what;
    std::function<void(const std::string& file, const std::string& dir)> change;
    FileCheck expected;
  } cases[] = {
      {"untouched", [](const std::string&, const std::string&) {}, FileCheck::kSame},
      {"removed", [](const std::string& f, const std::string&) { ::unlink(f.c_str()); }, FileCheck::kGone},
      {"grown", [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << "x"; },
       FileCheck::kChanged},
      {"rewritten, same size",
       [](const std::string& f, const std::string&) {
         // "RECORDING" and "recording" both have 9 bytes and truncating keeps the inode, so
         // neither size nor inode can tell the two apart here. The modification time has to.
         std::ofstream(f, std::ios::trunc) << "RECORDING";
         // Sets the modification time explicitly, since a rewrite within one tick of the file
         // system's clock could leave it as it was. UTIME_OMIT leaves the access time alone; the
         // second element is the modification time.
         struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, f.c_str(), later, 0);
       },
       FileCheck::kChanged},
      {"replaced by another file",
       [](const std::string& f, const std::string& d) {
         // Same bytes and same size, but a different file: the rename puts another inode under the
         // queued name.
         orvtest::writeFile(d + "/other", "recording");
         ::rename((d + "/other").c_str(), f.c_str());
       },
       FileCheck::kChanged},
      {"a link to another file",
       [](const std::string& f, const std::string& d) {
         // The target holds the very bytes that were queued, so a check that followed the link
         // would see nothing odd in the content or the size.
         orvtest::writeFile(d + "/secret", "recording");
         ::unlink(f.c_str());
         ::symlink((d + "/secret").c_str(), f.c_str());
       },
       FileCheck::kChanged},
      {"a folder",
       [](const std::string& f, const std::string&) {
         ::unlink(f.c_str());
         ::mkdir(f.c_str(), 0700);
       },
       FileCheck::kChanged},
  };
  for (const Case& c : cases) {
    orvtest::TempDir dir;
    std::string file = dir.file("rec.mkv"), why;
    ASSERT_TRUE(orvtest::writeFile(file, "recording"));
    QueuedRecording r;
    r.file = file;
    bool gone = false;
    // Takes the identity from the file as it is now. CheckQueuedFile later compares what stands at
    // the path with this record, so the read has to come before the change.
    ASSERT_TRUE(ReadRecordingIdentity(file, &r.identity, &gone, &why)) << why;
    c.change(file, dir.path());
    EXPECT_EQ(CheckQueuedFile(r, &why), c.expected) << c.what << ": " << why;
  }
}

TEST(RecordingQueueTest, AStoppedRecordingIsOnDiskAtOnce) {
  orvtest::TempDir dir;
  std::string file = dir.file("rec.mkv"), error;
  ASSERT_TRUE(orvtest::writeFile(file, "recording"));
  RecordingQueue queue(dir.file("queue.json"));
  std::vector<std::string> notes;
  // Load comes before the first entry is added, here and in the tests below, since it brings in
  // what an earlier run left. A missing queue file counts as an empty queue.
  queue.Load(&notes);
  ASSERT_TRUE(queue.AddStopped(file, 1798095909, &error)) << error;
  // What a crash right now would leave for the next start.
  std::deque<QueuedRecording> onDisk;
  // Read while `queue` is still alive, so the entry must have been written by AddStopped itself
  // and not by a destructor. The size of 9 is the length of "recording".
  ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error)) << error;
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].file, file);
  EXPECT_EQ(onDisk[0].stoppedAt, 1798095909);
  EXPECT_EQ(onDisk[0].identity.size, 9);

  // A link is no recording of OBS's; it is not queued.
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link.mkv").c_str()), 0);
  // Refused even though the link leads to a recording that is already queued; the count of 1 shows
  // that nothing was added on the way to the refusal.
  EXPECT_FALSE(queue.AddStopped(dir.file("link.mkv"), 1, &error));
  EXPECT_EQ(queue.Size(), 1u);
}

TEST(RecordingQueueTest, TurnsFollowTheOrderAndSkipWhatWaits) {
  orvtest::TempDir dir;
  RecordingQueue queue(dir.file("queue.json"));
  std::vector<std::string> notes;
  std::string error;
  queue.Load(&notes);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(orvtest::writeFile(dir.file(name), name));
    ASSERT_TRUE(queue.AddStopped(dir.file(name), 1, &error)) << error;
  }
  // A snapshot, used from here on for its ids. Phases change underneath it while the ids keep
  // naming the same three entries: rows 0, 1 and 2 are a, b and c.
  std::vector<QueueRow> rows = queue.Rows();
  // One fixed point in time for the whole test. NextTurn is handed the time, so the 10 s wait is
  // tested by passing now + 11 s instead of sleeping.
  auto now = RecordingQueue::Clock::now();
  QueueTurn turn;
  ASSERT_TRUE(queue.NextTurn(now, &turn));
  EXPECT_EQ(turn.id, rows[0].id);
  queue.MarkRetry(rows[0].id, "503", now + std::chrono::seconds(10));
  queue.MarkRefused(rows[1].id, "refused");
  ASSERT_TRUE(queue.NextTurn(now, &turn));
  EXPECT_EQ(turn.id, rows[2].id) << "others go while the first waits";
  queue.MarkChanged(rows[2].id, "changed");
  // Nothing can go at `now`: a waits for its retry time, b was refused and c has changed.
  EXPECT_FALSE(queue.NextTurn(now, &turn));
  ASSERT_TRUE(queue.NextTurn(now + std::chrono::seconds(11), &turn));
  EXPECT_EQ(turn.id, rows[0].id);
  // MarkChanged above only set the phase. This makes the file on disk really differ from the
  // queued identity, so that Retry has a true reason to turn it down.
  std::ofstream(dir.file("c"), std::ios::app) << "rewritten";
  EXPECT_FALSE(queue.Retry(rows[2].id)) << "a changed file stays out";
  queue.RetryRefused();
  // Asked with `now` again, a moment at which a was still waiting a few lines up. After
  // RetryRefused it gets its turn before the 10 s are over, and it comes ahead of b because the
  // order of the queue still holds.
  ASSERT_TRUE(queue.NextTurn(now, &turn));
  EXPECT_EQ(turn.id, rows[0].id);

  queue.MarkUploading(rows[0].id);
  EXPECT_FALSE(queue.Remove(rows[0].id)) << "not while it uploads";
  EXPECT_TRUE(queue.Remove(rows[1].id));
  // Drop takes out an entry that is uploading, which Remove has just declined to do. With b
  // removed as well, c alone must be left in the file: a changed recording gets no turn but keeps
  // its place.
  ASSERT_TRUE(queue.Drop(rows[0].id, &error)) << error;
  std::deque<QueuedRecording> onDisk;
  ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error));
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].file, dir.file("c"));
}

TEST(RecordingQueueTest, ARecordingOBSFinishedOnItsWayDownIsTakenAtTheNextStart) {
  orvtest::TempDir dir;
  std::string error;
  std::vector<std::string> notes;
  int64_t quitAt = static_cast<int64_t>(std::time(nullptr));
  for (const char* name : {"finished", "touched-later"})
    ASSERT_TRUE(orvtest::writeFile(dir.file(name), name));
  // An hour after the quit, too late to be OBS finishing the file. The file "finished" keeps the
  // time of its writing, which is about quitAt, so the modification time is what separates the
  // two.
  struct timespec later[2] = {{0, UTIME_OMIT}, {quitAt + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("touched-later").c_str(), later, 0), 0);
  {
    // The inner scope plays the run of OBS that quits. Its queue is destroyed before `next` opens
    // the same file, so what passes between the runs goes through the disk.
    RecordingQueue queue(dir.file("queue.json"));
    queue.Load(&notes);
    ASSERT_TRUE(queue.AddFinishing(dir.file("finished"), quitAt, &error)) << error;
    ASSERT_TRUE(queue.AddFinishing(dir.file("touched-later"), quitAt, &error)) << error;
  }
  RecordingQueue next(dir.file("queue.json"));
  next.Load(&notes);
  std::vector<QueueRow> rows = next.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].phase, EntryPhase::kWaiting);
  EXPECT_EQ(rows[1].phase, EntryPhase::kChanged);
  std::deque<QueuedRecording> onDisk;
  ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error));
  // Load also writes its decision back: the entry is no longer finishing, and it now has the
  // identity of the completed file, whose 8 bytes are the word "finished".
  EXPECT_EQ(onDisk[0].state, RecordingState::kStopped);
  EXPECT_EQ(onDisk[0].identity.size, 8);
}

// Changes the modification time and leaves the access time alone. It returns void because the
// fatal ASSERT macros need that; a failure ends this helper, not the test that called it.
void SetModified(const std::string& file, int64_t unixSeconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

TEST(RecordingQueueTest, ALiveRecordingIsQueuedFromItsStartAndStoppedWithItsIdentity) {
  orvtest::TempDir dir;
  std::string file = dir.file("rec.mkv"), error;
  RecordingQueue queue(dir.file("queue.json"));
  std::vector<std::string> notes;
  queue.Load(&notes);
  uint64_t id = 0;
  // The file does not exist yet, and that is allowed: the entry starts with a path and a start
  // time and is listed by UnseenRecordings until NoteRecordingFile gives it an identity.
  ASSERT_TRUE(queue.AddRecording(file, 1798095000, &id, &error)) << error;
  std::deque<QueuedRecording> onDisk;
  ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error)) << error;
  ASSERT_EQ(onDisk.size(), 1u) << "a crash while OBS records must leave the recording queued";
  EXPECT_EQ(onDisk[0].state, RecordingState::kRecording);
  ASSERT_EQ(queue.UnseenRecordings().size(), 1u);

  // OBS creates the file a moment later; the live upload fixes its key.
  ASSERT_TRUE(orvtest::writeFile(file, "head"));
  RecordingIdentity seen;
  bool gone = false;
  ASSERT_TRUE(ReadRecordingIdentity(file, &seen, &gone, &error)) << error;
  // The order follows a live upload: first the file is tied to the entry by its identity, then
  // BeginLive stores the key, then MarkLive says the upload is running. The key and the live flag
  // must still be in the queue file after the stop.
  ASSERT_TRUE(queue.NoteRecordingFile(id, seen, &error)) << error;
  ASSERT_TRUE(queue.BeginLive(id, "obs/rec.mkv", &error)) << error;
  queue.MarkLive(id);
  EXPECT_TRUE(queue.UnseenRecordings().empty());
  QueueTurn turn;
  EXPECT_FALSE(queue.NextTurn(RecordingQueue::Clock::now(), &turn)) << "not while OBS writes it";
  EXPECT_FALSE(queue.Remove(id)) << "not while its live upload runs";

  std::ofstream(file, std::ios::app) << "and the rest";
  uint64_t stopped = 0;
  // Finds the entry by its path and returns its id. The identity is read anew, since the file has
  // grown from 4 bytes ("head") to 16 with "and the rest"; the one noted at the start would no
  // longer match.
  ASSERT_TRUE(queue.EndRecording(file, 1798095600, &stopped, &error)) << error;
  EXPECT_EQ(stopped, id);
  ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error)) << error;
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].state, RecordingState::kStopped);
  EXPECT_EQ(onDisk[0].identity.size, 16) << "the identity of the complete file";
  EXPECT_EQ(onDisk[0].stoppedAt, 1798095600);
  EXPECT_EQ(onDisk[0].startedAt, 1798095000);
  EXPECT_TRUE(onDisk[0].live);
  EXPECT_EQ(onDisk[0].key, "obs/rec.mkv");
  EXPECT_EQ(CheckQueuedFile(onDisk[0], &error), FileCheck::kSame) << error;
  // Stopped, and unchanged on disk, yet not given out: handing it to the queue while its live
  // upload is still at work would upload it twice at once.
  EXPECT_FALSE(queue.NextTurn(RecordingQueue::Clock::now(), &turn)) << "its live upload completes it";
  // A retry time of now makes the entry due at once. The failure is what passes it from the live
  // upload to the queue, and it keeps its live flag so that the upload can be carried on as one.
  queue.MarkRetry(id, "503", RecordingQueue::Clock::now());
  ASSERT_TRUE(queue.NextTurn(RecordingQueue::Clock::now(), &turn))
      << "a failed live upload goes on from the queue";
  EXPECT_TRUE(turn.recording.live);

  // A recording whose start was not seen is queued at its stop; one whose
  // file never appeared leaves the queue.
  std::string other = dir.file("other.mkv");
  ASSERT_TRUE(orvtest::writeFile(other, "other"));
  ASSERT_TRUE(queue.EndRecording(other, 1798095700, &stopped, &error)) << error;
  EXPECT_NE(stopped, id);
  // `id` is reused here and no longer names the first recording. EndRecording then finds no file
  // and takes this entry out, which leaves rec.mkv and other.mkv: a size of 2.
  ASSERT_TRUE(queue.AddRecording(dir.file("never.mkv"), 1798095800, &id, &error)) << error;
  EXPECT_FALSE(queue.EndRecording(dir.file("never.mkv"), 1798095900, &stopped, &error));
  EXPECT_EQ(queue.Size(), 2u);
}

// What the next start finds of a recording OBS was writing when it crashed
// or quit: the file it wrote, grown since it was seen, goes; anything else
// at that path does not.
TEST(RecordingQueueTest, ARecordingLeftUnfinishedIsTakenOnlyIfItIsTheFileOBSWasWriting) {
  // Taken means waiting for its turn as a stopped recording, kept aside means still listed but
  // marked changed and given no turn, and dropped means gone from the queue with a note to say so.
  enum class Outcome { kTaken, kKeptAside, kDropped };
  // Lies a minute back, so that a file written now is newer than the start of the recording. The
  // quit is set at startedAt + 30, which puts such a file about 30 s after it, still acceptable,
  // while startedAt + 3600 is 3570 s after it and is not.
  const int64_t startedAt = static_cast<int64_t>(std::time(nullptr)) - 60;
  struct Case {
    const char* what;
    // Without this there is no identity to compare with, and the modification time has to decide:
    // a file older than the start cannot be what OBS was writing.
    bool seen;  // the file was seen while OBS wrote it
    bool quit;  // OBS quit (else crashed) while recording
    std::function<void(const std::string& file, const std::string& dir)> change;
    Outcome expected;
  } cases[] = {
      {"grown after a crash", true, false,
       [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << "more"; },
       Outcome::kTaken},
      {"grown on OBS's way down", true, true,
       [](const std::string& f, const std::string&) { std::ofstream(f, std::ios::app) << "more"; },
       Outcome::kTaken},
      {"replaced by another file", true, false,
       [](const std::string& f, const std::string& d) {
         // Longer than the original "recording", so by its size alone it would pass for a file
         // that had grown. The inode gives it away.
         orvtest::writeFile(d + "/other", "recording and more");
         ::rename((d + "/other").c_str(), f.c_str());
       },
       Outcome::kKeptAside},
      {"shorter", true, false, [](const std::string& f, const std::string&) { ::truncate(f.c_str(), 2); },
       Outcome::kKeptAside},
      {"a link", true, false,
       [](const std::string& f, const std::string& d) {
         // Longer than what was seen, like a file that grew, so a check that followed the link
         // could not refuse it for being too short.
         orvtest::writeFile(d + "/secret", "recording and more");
         ::unlink(f.c_str());
         ::symlink((d + "/secret").c_str(), f.c_str());
       },
       Outcome::kKeptAside},
      {"gone", true, false, [](const std::string& f, const std::string&) { ::unlink(f.c_str()); },
       Outcome::kDropped},
      {"never seen, written during the recording", false, false,
       [](const std::string&, const std::string&) {}, Outcome::kTaken},
      {"never seen, older than the recording", false, false,
       [startedAt](const std::string& f, const std::string&) { SetModified(f, startedAt - 3600); },
       Outcome::kKeptAside},
      {"written an hour after the quit", true, true,
       [startedAt](const std::string& f, const std::string&) { SetModified(f, startedAt + 3600); },
       Outcome::kKeptAside},
  };
  for (const Case& c : cases) {
    orvtest::TempDir dir;
    std::string file = dir.file("rec.mkv"), error;
    ASSERT_TRUE(orvtest::writeFile(file, "recording"));
    {
      // Leaving this scope without any call that ends the recording is the crash. In the cases
      // with `quit`, QuitWhileRecording is called first and stores the time.
      RecordingQueue queue(dir.file("queue.json"));
      std::vector<std::string> notes;
      queue.Load(&notes);
      uint64_t id = 0;
      ASSERT_TRUE(queue.AddRecording(file, startedAt, &id, &error)) << error;
      if (c.seen) {
        RecordingIdentity seen;
        bool gone = false;
        ASSERT_TRUE(ReadRecordingIdentity(file, &seen, &gone, &error)) << error;
        ASSERT_TRUE(queue.NoteRecordingFile(id, seen, &error)) << error;
        ASSERT_TRUE(queue.BeginLive(id, "obs/rec.mkv", &error)) << error;
      }
      if (c.quit) {
        ASSERT_TRUE(queue.QuitWhileRecording(file, startedAt + 30, &error)) << error;
      }
    }
    // Runs between the two queues, when no OBS is there to notice.
    c.change(file, dir.path());
    RecordingQueue next(dir.file("queue.json"));
    std::vector<std::string> notes;
    next.Load(&notes);
    std::vector<QueueRow> rows = next.Rows();
    std::deque<QueuedRecording> onDisk;
    // Read after Load, so the checks on `onDisk` show that the outcome was saved and would hold
    // for the start after this one too.
    ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error)) << c.what << ": " << error;
    if (c.expected == Outcome::kDropped) {
      EXPECT_TRUE(rows.empty()) << c.what;
      EXPECT_TRUE(onDisk.empty()) << c.what;
      ASSERT_EQ(notes.size(), 1u) << c.what;
      EXPECT_NE(notes[0].find("dropped " + file), std::string::npos) << notes[0];
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.what;
    ASSERT_EQ(onDisk.size(), 1u) << c.what;
    if (c.expected == Outcome::kKeptAside) {
      EXPECT_EQ(rows[0].phase, EntryPhase::kChanged) << c.what;
      EXPECT_FALSE(rows[0].lastError.empty()) << c.what;
      QueueTurn turn;
      EXPECT_FALSE(next.NextTurn(RecordingQueue::Clock::now(), &turn)) << c.what;
      continue;
    }
    EXPECT_EQ(rows[0].phase, EntryPhase::kWaiting) << c.what << ": " << rows[0].lastError;
    EXPECT_EQ(onDisk[0].state, RecordingState::kStopped) << c.what;
    // The stored identity must have been brought up to the file as it is now. With the one noted
    // during the recording, the grown file would count as changed when its turn came.
    EXPECT_EQ(CheckQueuedFile(onDisk[0], &error), FileCheck::kSame) << c.what << ": " << error;
    // The comparison with `seen` works because BeginLive is called in just those cases.
    EXPECT_EQ(onDisk[0].live, c.seen) << c.what << ": a live upload goes on from its checkpoint";
    if (c.quit) {
      EXPECT_EQ(onDisk[0].stoppedAt, startedAt + 30) << c.what;
    }
  }
}

// The queue of the release before the file identity: a path and a key per
// recording. A user who upgrades keeps what was waiting, but only files of
// theirs that are there now, as they are now.
TEST(RecordingQueueTest, TheFirstReleasesQueueIsTakenEntryByEntry) {
  orvtest::TempDir dir;
  std::string good = dir.file("good.mkv"), link = dir.file("link.mkv"), folder = dir.file("folder.mkv"),
              foreign = dir.file("foreign.mkv"), missing = dir.file("missing.mkv");
  ASSERT_TRUE(orvtest::writeFile(good, "recording"));
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(orvtest::writeFile(foreign, "someone else's"));
  // Only root can give a file away; elsewhere that case is left out.
  bool given = ::chown(foreign.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0;
  // Without the right to change the owner there are 4 paths, with it 5. Just the first is a
  // regular file of this user's, so the counts below are written in terms of paths.size().
  std::vector<std::string> paths = {good, link, folder, missing};
  if (given) paths.push_back(foreign);
  // Version 1 entries carry a path and a key and no identity. The key is "rec/" and the bare file
  // name; the + 1 skips the slash after the folder.
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& path : paths)
    list.push_back({{"file", path}, {"key", "rec/" + path.substr(dir.path().size() + 1)}});
  ASSERT_TRUE(orvtest::writeFile(dir.file("queue.json"),
                                 nlohmann::json({{"version", 1}, {"recordings", list}}).dump()));

  RecordingQueue queue(dir.file("queue.json"));
  std::vector<std::string> notes;
  queue.Load(&notes);
  size_t took = 0, dropped = 0;
  for (const std::string& note : notes) {
    if (note == "took 1 of " + std::to_string(paths.size()) + " recordings from the previous release's queue")
      ++took;
    if (note.rfind("dropped ", 0) == 0 &&
        note.find(" from the previous release's queue: ") != std::string::npos)
      ++dropped;
  }
  EXPECT_EQ(took, 1u) << ::testing::PrintToString(notes);
  EXPECT_EQ(dropped, paths.size() - 1) << ::testing::PrintToString(notes);
  // One summary note and one for each path but the good one: 1 + 3 = 4 notes for 4 paths, or 1 + 4
  // = 5 for 5. Equality here rules out notes of some other kind.
  EXPECT_EQ(notes.size(), paths.size()) << ::testing::PrintToString(notes);
  // An old version is not a damaged file, so it must not be set aside as one.
  EXPECT_FALSE(orvtest::fileExists(dir.file("queue.json.unreadable")));

  std::deque<QueuedRecording> onDisk;
  std::string error;
  ASSERT_TRUE(LoadUploadQueue(dir.file("queue.json"), &onDisk, &error)) << error;
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].file, good);
  EXPECT_EQ(onDisk[0].state, RecordingState::kStopped);
  EXPECT_EQ(onDisk[0].key, "rec/good.mkv") << "the key it was given, so its upload resumes";
  EXPECT_EQ(CheckQueuedFile(onDisk[0], &error), FileCheck::kSame) << error;
  // The file was converted during Load, before anything was added or uploaded. The space after the
  // colon cannot come from the input, which dump() wrote without spaces.
  EXPECT_NE(orvtest::readFile(dir.file("queue.json")).find("\"version\": 3"), std::string::npos);
  QueueTurn turn;
  EXPECT_TRUE(queue.NextTurn(RecordingQueue::Clock::now(), &turn));
}

TEST(RecordingQueueTest, AnUnreadableQueueIsKeptAsideAndTheQueueStartsEmpty) {
  orvtest::TempDir dir;
  // Cut off in the middle of a member, like a write that did not finish.
  ASSERT_TRUE(orvtest::writeFile(dir.file("queue.json"), "{\"version\":"));
  RecordingQueue queue(dir.file("queue.json"));
  std::vector<std::string> notes;
  queue.Load(&notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("queue.json.unreadable"), std::string::npos) << notes[0];
  EXPECT_EQ(queue.Size(), 0u);
  // The bytes must be the same as before, so that what was in the old queue can still be looked at
  // by hand.
  EXPECT_EQ(orvtest::readFile(dir.file("queue.json.unreadable")), "{\"version\":");
}

TEST(CredentialsCommandTest, SplitsLikeAQuotedCommandLineWithoutAShell) {
  // Blanks separate arguments, and a quoted piece joins what touches it: a"b c"d becomes "ab cd".
  // Inside quotes a backslash escapes a quote or a backslash, while \n stays two characters. A
  // pair of quotes with nothing inside is an empty argument. $, ;, | and > are plain text, since
  // no shell reads the line. An open quote or a line break is refused.
  struct Case {
    const char* text;
    std::vector<std::string> argv;  // empty: refused
  } cases[] = {
      {"aliyun sts AssumeRole --RoleArn acs:ram::1:role/r",
       {"aliyun", "sts", "AssumeRole", "--RoleArn", "acs:ram::1:role/r"}},
      {"  /opt/my tool  ", {"/opt/my", "tool"}},
      {"\"/opt/my tool\" a\"b c\"d", {"/opt/my tool", "ab cd"}},
      {R"(x "say \"hi\" \\ \n")", {"x", R"(say "hi" \ \n)"}},
      {"x \"\"", {"x", ""}},
      {"echo $HOME; rm -rf / | cat > f", {"echo", "$HOME;", "rm", "-rf", "/", "|", "cat", ">", "f"}},
      {"", {}},
      {" \t ", {}},
      {"x \"open", {}},
      {"x\ny", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    std::string error;
    bool ok = SplitCommandLine(c.text, &argv, &error);
    // An empty argv in the table marks a refusal, which works because a line without a command is
    // itself refused and no accepted case can have one.
    EXPECT_EQ(ok, !c.argv.empty()) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(argv, c.argv) << c.text;
    }
  }
}

TEST(CredentialsCommandTest, ReadsTheStsAnswerAndRefusesAnythingElseWithoutQuotingIt) {
  Credentials c;
  std::string error;
  ASSERT_TRUE(ParseCredentialsOutput(
      R"({"RequestId":"r","Credentials":{"AccessKeyId":"STS.id","AccessKeySecret":"sec","SecurityToken":"tok",)"
      R"("Expiration":"2030-01-02T03:04:05Z"}})",
      &c, &error))
      << error;
  EXPECT_EQ(c.accessKeyId, "STS.id");
  EXPECT_EQ(c.securityToken, "tok");
  // 2030-01-02T03:04:05Z in Unix seconds: midnight of that day is 1893542400, and 3 h 4 min 5 s
  // add 11045. The second form, without the "Credentials" wrapper and with .250 seconds, must give
  // the same whole number.
  EXPECT_EQ(c.expiresAt, 1893553445);
  ASSERT_TRUE(ParseCredentialsOutput(R"({"AccessKeyId":"i","AccessKeySecret":"s","SecurityToken":"t",)"
                                     R"("Expiration":"2030-01-02T03:04:05.250Z"})",
                                     &c, &error))
      << error;
  EXPECT_EQ(c.expiresAt, 1893553445);
  ASSERT_TRUE(
      ParseCredentialsOutput(R"({"AccessKeyId":"i","AccessKeySecret":"s","SecurityToken":"t"})", &c, &error));
  // `c` still holds the expiry of the answer before, so 0 shows that an answer without one resets
  // the field.
  EXPECT_EQ(c.expiresAt, 0);

  // Each text contains the secret, so a message that quoted its input would be caught. The dates
  // are refused for different reasons: no date at all, a blank in place of the T with no Z, and a
  // month 13. A missing and an empty token are both refused.
  const char* refused[] = {
      "AccessKeySecret=SecretValue0123",
      R"({"AccessKeyId":"i","AccessKeySecret":"SecretValue0123"})",
      R"({"AccessKeyId":"i","AccessKeySecret":"SecretValue0123","SecurityToken":""})",
      R"({"AccessKeyId":"i","AccessKeySecret":"SecretValue0123","SecurityToken":"t","Expiration":"tomorrow"})",
      R"({"AccessKeyId":"i","AccessKeySecret":"SecretValue0123","SecurityToken":"t","Expiration":"2030-01-02 03:04:05"})",
      R"({"AccessKeyId":"i","AccessKeySecret":"SecretValue0123","SecurityToken":"t","Expiration":"2030-13-02T03:04:05Z"})",
      R"(["SecretValue0123"])",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(ParseCredentialsOutput(text, &c, &error)) << text;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
  }
}

// Runs `sh -c script` as the command (the plugin itself never uses a shell).
struct CommandRun {
  bool ok;
  std::string error;
  Credentials credentials;
  // Measured around the call with the steady clock, which a change of the system time does not
  // disturb.
  double seconds;
};
// The script is passed as one argument after -c, so its quoting is a matter for sh alone. By
// default `cancelled` is an empty function, which stands for a run that nobody stops.
CommandRun RunScript(const std::string& script, int timeoutMs = 5000, std::function<bool()> cancelled = {}) {
  CommandRun run;
  auto began = std::chrono::steady_clock::now();
  run.ok = RunCredentialsCommand({"sh", "-c", script}, std::chrono::milliseconds(timeoutMs), cancelled,
                                 &run.credentials, &run.error);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return run;
}

TEST(CredentialsCommandTest, RunsTheCommandWithinItsTimeBound) {
  const std::string json = R"({"AccessKeyId":"i","AccessKeySecret":"SecretValue0123","SecurityToken":"t"})";
  // The noise goes to stderr and must not get into the JSON read from stdout. Single quotes around
  // the JSON work because it contains none.
  CommandRun good = RunScript("echo noise >&2; printf '%s' '" + json + "'");
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.credentials.accessKeySecret, kSecret);

  // The second script prints good credentials and closes its output but stays alive, so the end of
  // the output must not be taken for the end of the command. The one that exits with 3 shows that
  // a failed command is refused even when its output is good. 70000 bytes exceed 64 KiB, which is
  // 65536.
  struct Case {
    std::string script;
    const char* says;
  } cases[] = {
      {"sleep 30", "did not finish within 1 s"},
      {"printf '%s' '" + json + "'; exec >&-; sleep 30", "did not exit in time"},
      {"echo SecretValue0123 is not JSON", "printed no JSON object"},
      {"printf '%s' '" + json + "'; exit 3", "exited with status 3"},
      {"kill -9 $$", "ended by signal 9"},
      {"head -c 70000 /dev/zero", "more than 64 KiB"},
  };
  for (const Case& c : cases) {
    // 1000 ms gives the "1 s" in the first message. The two scripts that sleep would need 30 s, so
    // the bound of 10 s below tells a command that was cut short from one that was waited for,
    // with room for a slow host.
    CommandRun run = RunScript(c.script, 1000);
    EXPECT_FALSE(run.ok) << c.script;
    EXPECT_NE(run.error.find(c.says), std::string::npos) << c.script << " -> " << run.error;
    EXPECT_EQ(run.error.find(kSecret), std::string::npos) << run.error;
    EXPECT_LT(run.seconds, 10) << c.script;
  }

  Credentials ignored;
  std::string error;
  // Started directly, without sh. Through the shell a missing program would show up as an exit
  // status of sh and not as a failure to start.
  EXPECT_FALSE(RunCredentialsCommand({"/nonexistent/credentials-tool"}, std::chrono::seconds(1), {}, &ignored,
                                     &error));
  EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
}

// Neither gone nor a zombie waiting for whoever adopted it.
bool Running(pid_t pid) {
  std::string stat = orvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "42 (sleep) S 1 ...", with the state two characters after the parenthesis
  // that closes the name. A name may itself contain a parenthesis, hence the search from the end.
  // If there is none, as when nothing could be read, the process counts as gone.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(CredentialsCommandTest, AStopEndsTheCommandAndWhatItLeftRunning) {
  orvtest::TempDir dir;
  std::string pidFile = dir.file("child.pid");
  // The command starts a child of its own, prints its credentials and exits.
  CommandRun run = RunScript("sleep 60 & echo $! > " + pidFile +
                             R"(; echo '{"AccessKeyId":"i","AccessKeySecret":"s","SecurityToken":"t"}')");
  // The background sleep inherits the command's stdout and holds it open for 60 s. The run must
  // still succeed within its 5 s, so the exit of the command has to be enough.
  ASSERT_TRUE(run.ok) << run.error;
  pid_t child = static_cast<pid_t>(std::stol(orvtest::readFile(pidFile)));
  bool ended = false;
  // The child may take a moment to end after the call has returned, so its state is polled for up
  // to 100 x 20 ms = 2 s.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !Running(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the command's child " << child << " still runs";

  // Atomic because the stopper thread sets it while the callback passed to RunScript reads it.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  // The script would run for 30 s and the time limit is 20 s, so an end within 5 s can only come
  // from the stop after 200 ms.
  CommandRun stopped = RunScript("sleep 30", 20000, [&] { return stop.load(); });
  // Joined before the function can return: the thread uses `stop` by reference, and destroying a
  // std::thread that is still joinable ends the process.
  stopper.join();
  EXPECT_FALSE(stopped.ok);
  EXPECT_NE(stopped.error.find("was stopped"), std::string::npos) << stopped.error;
  EXPECT_LT(stopped.seconds, 5);
}

TEST(RedactTest, MasksEveryOccurrenceAndEnds) {
  // Each occurrence becomes three asterisks, so three secrets side by side in "tokSecret0123tok"
  // give nine. For the secret "*", the text "**" gives six: the search has to go on after the mask
  // it put in, since searching the mask again would find "*" forever. An empty secret would match
  // at every position and is passed over.
  struct Case {
    std::vector<std::string> secrets;
    const char* text;
    const char* masked;
  } cases[] = {
      {{"Secret0123"}, "a Secret0123 b Secret0123", "a *** b ***"},
      {{"tok", "Secret0123"},
       "tokSecret0123tok",
       "******"
       "***"},
      // Secrets the mask itself contains: each occurrence is masked once.
      {{"*"}, "sig * and **", "sig *** and ******"},
      {{"**"}, "a ** b", "a *** b"},
      {{"***"}, "a *** b", "a *** b"},
      {{""}, "nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.masked) << c.text;
}

}  // namespace
}  // namespace orvobs
