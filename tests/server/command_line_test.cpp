// orv-oss-server refuses bad start-up input with a reason and a non-zero exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace
