// orv-oss-server refuses bad start-up input with a reason and a non-zero exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "oss_http.h"
#include "shell_command.h"
#include "test_files.h"

namespace {

std::string serverBinary() {
  const char* dir = std::getenv("ORV_BIN_DIR");
  return std::string(dir != nullptr && *dir ? dir : ORV_DEFAULT_BIN_DIR) + "/orv-oss-server";
}

// Runs the server with a time bound; returns the exit code and the output.
int run(const std::string& args, std::string* out) {
  orvtest::CommandRun run = orvtest::runShellCommand("timeout 10 '" + serverBinary() + "' " + args + " 2>&1");
  *out = std::move(run.output);
  return run.exitCode;
}

TEST(CommandLine, BadStartUpInputIsRefusedWithAReason) {
  orvtest::TempDir dir;
  ASSERT_TRUE(orvtest::writeFile(dir.file("bad.json"), "{not json"));
  ASSERT_TRUE(orvtest::writeFile(
      dir.file("secret.json"),
      R"([{"accessKeyId":"id","accessKeySecret":"VerySecretValue","expiration":"later"}])"));
  ASSERT_TRUE(orvtest::writeFile(dir.file("faults.json"), R"([{"op":"GetObject"}])"));
  const std::string root = "--root " + dir.file("root");
  struct Case {
    std::string args;
    std::string says;  // a fragment of the message
  } cases[] = {
      {"", "--root DIR is required"},
      {root + " --listen nonsense", "--listen wants HOST:PORT"},
      {root + " --listen 127.0.0.1:99999", "--listen wants HOST:PORT"},
      {root + " --credentials " + dir.file("missing.json"), "cannot open credentials file"},
      {root + " --credentials " + dir.file("bad.json"), "not a JSON array"},
      {root + " --credentials " + dir.file("secret.json"), "expiration must be an RFC 3339"},
      {root + " --bucket Bad_Name", "invalid bucket name"},
      {root + " --faults " + dir.file("faults.json"), "fault does nothing"},
      {root + " --threads 1", "--threads must be"},
      {root + " --frobnicate", "unknown option --frobnicate"},
      {root + " --bucket", "--bucket needs a value"},
      {root + " --tls-cert " + dir.file("bad.json"), "--tls-cert and --tls-key go together"},
      {root + " --tls-cert " + dir.file("bad.json") + " --tls-key " + dir.file("bad.json"),
       "cannot load the TLS certificate"},
  };
  for (const auto& c : cases) {
    std::string out;
    int rc = run(c.args, &out);
    EXPECT_NE(rc, 0) << c.args;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << " -> " << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << c.args;
    EXPECT_EQ(out.find("VerySecretValue"), std::string::npos) << c.args;
  }
}

TEST(CommandLine, HelpDocumentsCredentialsFaultsAndTheLocalKey) {
  std::string out;
  EXPECT_EQ(run("--help", &out), 0);
  for (const char* topic :
       {"--root", "--listen", "--credentials", "--bucket", "--domain", "--admin", "--faults", "--tls-cert",
        "--tls-key", "https", "accessKeySecret", "securityToken", "expiration", "orv-local-key",
        "/_orv/stats", "dropAfterRequestBytes", "throttleBytesPerSecond"}) {
    EXPECT_NE(out.find(topic), std::string::npos) << topic;
  }
}

// The exports of the session file, by name.
std::map<std::string, std::string> sessionExports(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> values;
  std::string line;
  const std::regex exportLine("^export (OSS_[A-Z_]+)=(\\S+)$");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, exportLine)) values[m[1]] = m[2];
  }
  return values;
}

// Starts the server with --background; its pid, or -1 with the output in *out.
long startInBackground(const std::string& root, std::string* out) {
  int rc = run("--root '" + root + "' --bucket media --background", out);
  std::smatch m;
  if (rc != 0 || !std::regex_search(*out, m, std::regex("stop it with: kill (\\d+)"))) return -1;
  return std::stol(m[1]);
}

orvtest::HttpResult putWithSession(const std::map<std::string, std::string>& session,
                                   const std::string& key) {
  orvtest::OssRequest put;
  put.endpoint = session.at("OSS_ENDPOINT");
  put.method = "PUT";
  put.bucket = "media";
  put.key = key;
  put.body = "bytes";
  put.keyId = session.at("OSS_ACCESS_KEY_ID");
  put.secret = session.at("OSS_ACCESS_KEY_SECRET");
  put.token = session.at("OSS_SESSION_TOKEN");
  return orvtest::ossRequest(put);
}

// Without a credentials file the server hands out a key with a token, which
// uploads need, in a file only its user can read; --background returns once
// it answers, and a restart on the same root keeps the key.
TEST(CommandLine, WithoutCredentialsItHandsOutASessionKey) {
  orvtest::TempDir dir;
  const std::string root = dir.file("root");
  std::string out;
  const long first = startInBackground(root, &out);
  ASSERT_GT(first, 0) << out;
  const std::string file = root + "/credentials.env";
  EXPECT_NE(out.find("listening on http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("credentials for orvcp and the tasks: . " + file), std::string::npos) << out;
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto session = sessionExports(file);
  ASSERT_EQ(session.size(), 4u) << out;
  EXPECT_EQ(session["OSS_ACCESS_KEY_ID"].rfind("STS.", 0), 0u);
  EXPECT_NE(out.find(session["OSS_ENDPOINT"]), std::string::npos);
  EXPECT_EQ(out.find(session["OSS_ACCESS_KEY_SECRET"]), std::string::npos) << "the secret stays in the file";
  // Answers at once: the command returned only after it was listening.
  EXPECT_EQ(putWithSession(session, "first").status, 200);
  auto wrongToken = session;
  wrongToken["OSS_SESSION_TOKEN"] = "guessed";
  EXPECT_EQ(putWithSession(wrongToken, "refused").errorCode(), "InvalidSecurityToken");
  kill(static_cast<pid_t>(first), SIGTERM);

  // A link planted at the file's name is replaced, not followed.
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_TRUE(orvtest::writeFile(elsewhere, "untouched"));
  const auto kept = session;
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
  const long second = startInBackground(root, &out);
  ASSERT_GT(second, 0) << out;
  EXPECT_EQ(orvtest::readFile(elsewhere), "untouched");
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  session = sessionExports(file);
  EXPECT_NE(session["OSS_ACCESS_KEY_ID"], kept.at("OSS_ACCESS_KEY_ID")) << "a link is no saved key";
  kill(static_cast<pid_t>(second), SIGTERM);

  // A restart with the file in place keeps the key and writes the new endpoint.
  const long third = startInBackground(root, &out);
  ASSERT_GT(third, 0) << out;
  auto again = sessionExports(file);
  EXPECT_EQ(again["OSS_ACCESS_KEY_ID"], session["OSS_ACCESS_KEY_ID"]);
  EXPECT_EQ(again["OSS_SESSION_TOKEN"], session["OSS_SESSION_TOKEN"]);
  EXPECT_NE(out.find(again["OSS_ENDPOINT"]), std::string::npos);
  EXPECT_EQ(putWithSession(again, "third").status, 200);
  kill(static_cast<pid_t>(third), SIGTERM);
}

}  // namespace
