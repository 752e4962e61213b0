// The OBS plugin's own file formats: settings, object-key templates, the
// queue file. The plugin inside OBS is obs_plugin_test.
#include <gtest/gtest.h>

#include <map>

#include "object_key.h"
#include "test_files.h"
#include "upload_queue.h"
#include "upload_settings.h"

namespace orvobs {
namespace {

constexpr const char kSecret[] = "SecretValue0123";

const char* NoEnv(const char*) { return nullptr; }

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
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  UploadSettings s;
  std::string error;
  ASSERT_TRUE(
      ParseUploadSettings(R"({"endpoint":"e","bucket":"b","accessKeyId":"file-id"})", lookup, &s, &error));
  EXPECT_EQ(s.accessKeyId, "file-id");
  EXPECT_EQ(s.accessKeySecret, "env-secret");
  EXPECT_EQ(s.securityToken, "env-tok");
  env.erase("OSS_SESSION_TOKEN");
  EXPECT_FALSE(ParseUploadSettings(R"({"endpoint":"e","bucket":"b"})", lookup, &s, &error));
  EXPECT_NE(error.find("OSS_SESSION_TOKEN"), std::string::npos) << error;
}

TEST(UploadSettingsTest, RejectsBrokenSettingsWithOneLineAndNoSecret) {
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"", "not valid JSON"},
      {"{\"endpoint\":", "not valid JSON"},
      {"[1]", "one JSON object"},
      {WithCredentials(R"("bucket":"b")"), "\"endpoint\" is missing"},
      {WithCredentials(R"("endpoint":"","bucket":"b")"), "\"endpoint\" is empty"},
      {WithCredentials(R"("endpoint":7,"bucket":"b")"), "\"endpoint\" must be a string"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","limitspeed":1)"), "unknown setting \"limitspeed\""},
      {WithCredentials(R"("endpoint":"e","bucket":"b","limitSpeed":-1)"), "\"limitSpeed\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","limitSpeed":"9")"), "\"limitSpeed\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","threads":0)"), "\"threads\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","partSize":1000)"), "\"partSize\" must be"},
      {WithCredentials(R"("endpoint":"e","bucket":"b","objectKey":"{who}")"), "unknown field"},
      {R"({"endpoint":"e","bucket":"b","accessKeyId":"i","accessKeySecret":7})", "must be a string"},
  };
  for (const Case& c : cases) {
    UploadSettings s;
    std::string error;
    EXPECT_FALSE(ParseUploadSettings(c.text, &NoEnv, &s, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
  }
}

TEST(UploadSettingsTest, MissingAndOversizedFilesAreRefused) {
  orvtest::TempDir dir;
  UploadSettings s;
  std::string error;
  EXPECT_FALSE(LoadUploadSettings(dir.file("absent.json"), &NoEnv, &s, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  ASSERT_TRUE(orvtest::writeFile(dir.file("big.json"), std::string(kMaxSettingsBytes + 1, ' ')));
  EXPECT_FALSE(LoadUploadSettings(dir.file("big.json"), &NoEnv, &s, &error));
  EXPECT_NE(error.find("larger than 64 KiB"), std::string::npos) << error;
}

TEST(ObjectKeyTest, ExpandsTheTemplate) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 24;
  local.tm_hour = 7;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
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
  EXPECT_FALSE(ExpandObjectKey("{file}", "/videos/" + std::string(1100, 'a'), when, &key, &error));
  EXPECT_FALSE(ExpandObjectKey("{file}", "/videos/", when, &key, &error));
}

TEST(UploadQueueTest, SavesAndLoadsInOrder) {
  orvtest::TempDir dir;
  std::string path = dir.file("queue.json"), error;
  std::deque<QueuedRecording> queue;
  ASSERT_TRUE(LoadUploadQueue(path, &queue, &error)) << "a missing queue is an empty one: " << error;
  EXPECT_TRUE(queue.empty());
  queue = {{"/v/a \"quoted\".mkv", "k/a"}, {"/v/b.mkv", "k/b"}};
  ASSERT_TRUE(SaveUploadQueue(path, queue, &error)) << error;
  EXPECT_FALSE(orvtest::fileExists(path + ".tmp"));
  std::deque<QueuedRecording> loaded;
  ASSERT_TRUE(LoadUploadQueue(path, &loaded, &error)) << error;
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].file, "/v/a \"quoted\".mkv");
  EXPECT_EQ(loaded[1].key, "k/b");
}

TEST(UploadQueueTest, RefusesDamagedQueuesWhole) {
  const char* damaged[] = {
      "",
      "{\"version\":1,\"recordings\":[{\"file\":\"/a\",\"key\":\"k\"}",  // cut short
      "{\"version\":2,\"recordings\":[]}",
      "{\"version\":1}",
      "{\"version\":1,\"recordings\":[{\"file\":\"/a\"}]}",
      "{\"version\":1,\"recordings\":[{\"file\":\"\",\"key\":\"k\"}]}",
      "{\"version\":1,\"recordings\":[7]}",
  };
  for (const char* text : damaged) {
    std::deque<QueuedRecording> queue = {{"/kept", "kept"}};
    std::string error;
    EXPECT_FALSE(ParseUploadQueue(text, &queue, &error)) << text;
    ASSERT_EQ(queue.size(), 1u) << "a damaged queue must not be half-read: " << text;
  }
}

}  // namespace
}  // namespace orvobs
