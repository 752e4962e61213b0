// Credentials chosen to trip the masking: too short to be one and standing
// inside the words around them ("c" in "Succeed", "tok" in "token"), the
// success word itself, the mask itself, and long ones that hold the success
// word or an error name. Each runs through every road a credential can come
// back on: the tool task's log and message (the stand-in tool, then the
// task's own filter) and orvcp's printed failure, for an SDK upload and a
// tool upload. A refused upload whose service message holds both credentials
// and the words they hide in must show no credential long enough to be one,
// keep every other word as the service wrote it and be classified as the
// tool printed it; an accepted one must end in success with the object
// stored, whatever the credentials are.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "orvcp_process.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "support/log_capture.h"
#include "support/oss_server.h"
#include "support/time_scale.h"
#include "tool/secret_filter.h"

namespace {

using namespace orvtest;

constexpr int64_t kFileSize = 20000;  // one PutObject on every road

struct Key {
  const char* name;
  std::string id;
  std::string secret;
  std::string token;
};

const Key kKeys[] = {
    {"short, inside the success word and inside a word of the message", "OrvMaskKeyShort", "c", "tok"},
    {"the success word and the mask", "OrvMaskKeyWords", "Succeed", "***"},
    {"long, holding the success word", "OrvMaskKeySucceed", "Succeed-inside-the-secret-0123",
     "OrvMaskToken-with+/=characters-0123456789"},
    {"long, holding an error name", "OrvMaskKeyErrorName", "s3cr3t-0123456789abcdef012345",
     "InvalidAccessKeyId-inside-a-token-0123"},
};

// The service's words the masking must leave alone, and a refusal message
// that holds them beside both credentials.
const char kServiceWords[] = "The security token you provided is not valid";
std::string RefusalMessage(const Key& key) {
  return std::string(kServiceWords) + " for " + key.secret + " with " + key.token + ".";
}

// Every credential of the key that is long enough to be one, with a reason
// naming the first such credential a text shows.
std::string ShownCredential(const std::string& text, const Key& key) {
  for (const std::string* credential : {&key.secret, &key.token}) {
    if (credential->size() >= orv::tool::kShortestMaskedSecret &&
        text.find(*credential) != std::string::npos) {
      return "shows \"" + credential->substr(0, 4) + "...\": " + text.substr(0, 300);
    }
  }
  return "";
}

class CredentialMaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    for (const Key& key : kKeys) {
      options.extraCredentials.push_back(
          {{"accessKeyId", key.id}, {"accessKeySecret", key.secret}, {"securityToken", key.token}});
    }
    server_ = OssServer::Start(options);
    ASSERT_TRUE(server_);
    source_ = dir_.file("clip.mp4");
    bytes_ = writeRandomFile(source_, kFileSize, 53);
  }

  OrvUploadConfig Job(const Key& key, const std::string& object) const {
    OrvUploadConfig config;
    config.accessKeyId = key.id;
    config.accessKeySecret = key.secret;
    config.securityToken = key.token;
    config.endpoint = server_->endpoint();
    config.bucket = kBucket;
    config.objectKey = object;
    config.filePath = source_;
    return config;
  }

  // orvcp's exit status and everything it printed.
  std::pair<int, std::string> RunOrvcp(const Key& key, const std::string& command,
                                       const std::string& object) {
    const std::string log = dir_.file("orvcp-" + std::to_string(runs_++) + ".log");
    const pid_t pid = spawnOrvcpWith(
        {command, source_, std::string(kBucket) + "/" + object, "--endpoint", server_->endpoint()}, log,
        {key.id, key.secret, key.token});
    if (pid <= 0) return {-2, "orvcp did not start"};
    int status = waitUpTo(pid, scaledMs(60000));
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return {status, readFile(log)};
  }

  void RefuseEveryUpload(const Key& key) {
    server_->addFault(nlohmann::json{{"op", "PutObject"},
                                     {"status", 403},
                                     {"code", "AccessDenied"},
                                     {"message", RefusalMessage(key)},
                                     {"times", 0}});
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
  std::string source_;
  std::string bytes_;
  int runs_ = 0;
};

TEST_F(CredentialMaskingTest, RefusalsShowNoCredentialAndKeepTheServicesWords) {
  for (const Key& key : kKeys) {
    SCOPED_TRACE(key.name);
    RefuseEveryUpload(key);

    LogCapture log;
    OrvOssUtilUpload task;
    EXPECT_EQ(task.startUpload(Job(key, "mask/refused.mp4")), -1);
    std::string code, message;
    task.getUploadErrorInfo(code, message);
    // AccessDenied is none of the names a failure is classified by, also
    // where a credential holds one.
    EXPECT_EQ(code, "92");
    EXPECT_NE(message.find(kServiceWords), std::string::npos) << message;
    EXPECT_EQ(ShownCredential(message, key), "");
    for (const std::string& line : log.Texts()) EXPECT_EQ(ShownCredential(line, key), "") << "log line";

    for (const char* command : {"upload", "tool-upload"}) {
      SCOPED_TRACE(command);
      const auto [status, printed] = RunOrvcp(key, command, "mask/refused.mp4");
      EXPECT_EQ(status, 1) << printed;
      EXPECT_NE(printed.find(kServiceWords), std::string::npos) << printed;
      EXPECT_EQ(ShownCredential(printed, key), "");
    }
    EXPECT_FALSE(server_->objectExists(kBucket, "mask/refused.mp4"));
    server_->clearFaults();
  }
}

TEST_F(CredentialMaskingTest, AcceptedUploadsSucceedWhateverTheCredentials) {
  int n = 0;
  for (const Key& key : kKeys) {
    SCOPED_TRACE(key.name);
    const std::string prefix = "mask/" + std::to_string(n++) + "/";
    OrvOssUtilUpload task;
    EXPECT_EQ(task.startUpload(Job(key, prefix + "task.mp4")), 0);
    EXPECT_EQ(server_->objectBytes(kBucket, prefix + "task.mp4"), bytes_);
    for (const char* command : {"upload", "tool-upload"}) {
      SCOPED_TRACE(command);
      const std::string object = prefix + command + ".mp4";
      const auto [status, printed] = RunOrvcp(key, command, object);
      EXPECT_EQ(status, 0) << printed;
      EXPECT_EQ(server_->objectBytes(kBucket, object), bytes_);
    }
  }
}

}  // namespace
