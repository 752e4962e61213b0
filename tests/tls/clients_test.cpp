// The other ways in over https: the client layer with its own certificate
// switch and a CA file, the stand-in tool under the tool task, and orvcp
// with --ca-file. Each must trust exactly what it was given.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "orvmediaupload/OrvOssUtilUpload.h"
#include "oss/OssClient.h"
#include "oss/model/client_errors.h"
#include "support/oss_assertions.h"
#include "support/oss_server.h"
#include "support/shell_command.h"
#include "support/system_trust.h"
#include "support/tls_certs.h"

namespace {

using namespace orvtest;
using namespace AlibabaCloud::OSS;

constexpr int64_t kPart = 102400;

// An unset and an empty ORV_BIN_DIR both fall back to the current folder.
std::string BinDir() {
  const char* dir = std::getenv("ORV_BIN_DIR");
  return dir != nullptr && *dir ? dir : ".";
}

// Gives each test its own folder, certificates, HTTPS server and random file, with the file's
// bytes kept in memory for comparison. Members are destroyed in reverse order, so the server goes
// before the folder that holds its certificate and key.
class HttpsClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so no test runs with
    // a half-built fixture.
    if (!privateNamespaceProblem().empty()) GTEST_SKIP() << privateNamespaceProblem();
    certs_ = TestCertificates::Make(dir_.path(), "oss.orv.test");
    ASSERT_TRUE(certs_.ok()) << certs_.error;
    ServerOptions options;
    options.tls = certs_.server;
    options.caFile = certs_.caFile;
    server_ = OssServer::Start(options);
    ASSERT_TRUE(server_);
    filePath_ = dir_.file("clip.mp4");
    // 6 * 102400 + 5 is 614405 bytes: six full parts and a last one of five bytes, so the uneven
    // tail is covered as well.
    bytes_ = writeRandomFile(filePath_, 6 * kPart + 5, 31);
    ASSERT_EQ(::mkdir(dir_.file("checkpoints").c_str(), 0700), 0);
  }

  // The certificate switch and CA file live in this one client's configuration, so a test can hold
  // clients with different trust side by side.
  std::unique_ptr<OssClient> Client(const std::string& endpoint, bool verify, const std::string& caFile) {
    ClientConfiguration configuration;
    configuration.verifySSL = verify;
    configuration.caFile = caFile;
    return std::make_unique<OssClient>(endpoint, kStsKeyId, kStsKeySecret, kStsToken, configuration);
  }

  using Run = CommandRun;
  // orvcp with the fixture's credentials; stdout and stderr together.
  Run Orvcp(const std::string& arguments) {
    // The shell splits the arguments, so paths passed in must hold no spaces, and the quoted
    // credentials no single quote. The credentials go in through the environment and stay off
    // orvcp's own command line. Reading from /dev/null gives end of file at once, so a prompt
    // could not hang the test.
    const std::string command = "ORV_ACCESS_KEY_ID='" + std::string(kStsKeyId) + "' ORV_ACCESS_KEY_SECRET='" +
                                kStsKeySecret + "' ORV_SECURITY_TOKEN='" + kStsToken + "' '" + BinDir() +
                                "/orvcp' " + arguments + " --no-keys --endpoint " + server_->endpoint() +
                                " --checkpoint-dir " + dir_.file("checkpoints") + " </dev/null 2>&1";
    return runShellCommand(command);
  }

  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<OssServer> server_;
  std::string filePath_;
  std::string bytes_;
};

// The progress hook is a plain function with a void pointer, so the client to stop travels in this
// struct. Both the struct and the client must stay alive while a transfer can still report.
struct Stopper {
  OssClient* client = nullptr;
  static void OnProgress(uint32_t, int64_t, int64_t, void* self) {
    static_cast<Stopper*>(self)->client->DisableRequest();
  }
};

TEST_F(HttpsClientsTest, ClientLayerWithItsSwitchAndCaFileStopsResumesAndTrustsOnlyThatCa) {
  // The same request object, with its checkpoint folder, is used by the stopped client and by the
  // new one. That folder is what the two runs have in common on the client's side.
  UploadObjectRequest upload(kBucket, "layer.mp4", filePath_, dir_.file("checkpoints"));
  upload.setPartSize(kPart);
  // With one worker, parts cannot finish side by side while the first report is stopping the
  // client.
  upload.setThreadNum(1);
  DownloadObjectRequest download(kBucket, "layer.mp4", dir_.file("back.mp4"), dir_.file("checkpoints"));
  download.setPartSize(kPart);
  download.setThreadNum(1);

  // Stopped at the first progress step, then resumed by a new client.
  auto stopped = Client(server_->endpoint(), true, certs_.caFile);
  Stopper stopper{stopped.get()};
  upload.setTransferProgress({&Stopper::OnProgress, &stopper});
  EXPECT_EQ(stopped->ResumableUploadObject(upload).error().Code(), kDisabledErrorCode);
  // Without this the resumed upload would still report to the stopper, which points at the first
  // client.
  upload.setTransferProgress({});
  auto uploaded = Client(server_->endpoint(), true, certs_.caFile)->ResumableUploadObject(upload);
  ASSERT_OSS_OK(uploaded);
  EXPECT_EQ(server_->objectBytes(kBucket, "layer.mp4"), bytes_);

  // The assignment destroys the earlier client, so the stopper has to be pointed at the new one
  // before the download can report.
  stopped = Client(server_->endpoint(), true, certs_.caFile);
  stopper.client = stopped.get();
  download.setTransferProgress({&Stopper::OnProgress, &stopper});
  EXPECT_EQ(stopped->ResumableDownloadObject(download).error().Code(), kDisabledErrorCode);
  // A stopped download must not leave a partial file under the final name, where it could pass for
  // a finished one.
  EXPECT_FALSE(fileExists(dir_.file("back.mp4")));
  download.setTransferProgress({});
  auto downloaded = Client(server_->endpoint(), true, certs_.caFile)->ResumableDownloadObject(download);
  ASSERT_OSS_OK(downloaded);
  EXPECT_EQ(readFile(dir_.file("back.mp4")), bytes_);

  // The system store does not hold the test CA here, and the CA file vouches
  // for no other CA's certificate.
  ServerOptions otherOptions;
  otherOptions.tls = certs_.otherCa;
  auto otherServer = OssServer::Start(otherOptions);
  ASSERT_TRUE(otherServer);
  struct Case {
    const char* name;
    std::string endpoint;
    std::string caFile;
  } refused[] = {
      {"switch on, no CA file", server_->endpoint(), ""},
      {"CA file of another CA", otherServer->endpoint(), certs_.caFile},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    UploadObjectRequest request(kBucket, "refused.mp4", filePath_, "");
    auto outcome = Client(c.endpoint, true, c.caFile)->ResumableUploadObject(request);
    EXPECT_EQ(outcome.error().Code(), kNetworkErrorCode);
    // The code alone would also fit a refused connection or a timeout; the text shows that the
    // issuer check ended it.
    EXPECT_NE(outcome.error().Message().find("unable to get local issuer certificate"), std::string::npos)
        << outcome.error().Message();
  }
}

// The server answers a refused request without reading a body larger than
// it drains, and closes; over TLS that answer must still reach the client
// before the close resets it.
TEST_F(HttpsClientsTest, ABodyTheServerLeavesUnreadStillGetsItsAnswer) {
  OssRequest put = server_->request("PUT", kBucket, "refused-big.bin");
  // The unknown key is reason enough for a refusal, so the server can answer without needing the
  // 24 MiB body that follows.
  put.keyId = "NoSuchKeyId";
  put.body = std::string(24 << 20, 'x');
  HttpResult answer = ossRequest(put);
  // A connection reset before the answer was read would leave no 403 here, and the error code
  // shows that the answer's content arrived too.
  EXPECT_EQ(answer.status, 403) << answer.error;
  EXPECT_EQ(answer.errorCode(), "InvalidAccessKeyId");
}

TEST_F(HttpsClientsTest, StandInToolUploadsOverHttpsWithTheSystemStore) {
  // The job below names no CA file, so the system store is the only place the tool can find this
  // CA.
  auto trust = SystemTrust::Install(certs_.caFile, {}, dir_.path());
  ASSERT_TRUE(trust.ok()) << trust.error();
  OrvUploadConfig job;
  job.accessKeyId = kStsKeyId;
  job.accessKeySecret = kStsKeySecret;
  job.securityToken = kStsToken;
  job.endpoint = server_->endpoint();
  job.bucket = kBucket;
  job.objectKey = "tool.mp4";
  job.filePath = filePath_;
  // The space in the name checks that the path reaches the tool as one argument. Unlike
  // "checkpoints", this folder is not created by the fixture.
  job.checkpointDir = dir_.file("tool checkpoints");
  job.partSize = kPart;
  OrvOssUtilUpload task;
  std::string code, message;
  // Expected, not asserted, so that after a failure the task's own error is still fetched and
  // printed with the byte comparison.
  EXPECT_EQ(task.startUpload(job), 0);
  task.getUploadErrorInfo(code, message);
  EXPECT_EQ(server_->objectBytes(kBucket, "tool.mp4"), bytes_) << code << " " << message;

  ServerOptions otherOptions;
  otherOptions.tls = certs_.otherCa;
  auto otherServer = OssServer::Start(otherOptions);
  ASSERT_TRUE(otherServer);
  job.endpoint = otherServer->endpoint();
  job.objectKey = "refused.mp4";
  // The same task object runs again, so the message read next has to belong to this start and not
  // to the one before.
  EXPECT_EQ(task.startUpload(job), -1);
  task.getUploadErrorInfo(code, message);
  EXPECT_NE(message.find("unable to get local issuer certificate"), std::string::npos) << message;
  EXPECT_FALSE(otherServer->objectExists(kBucket, "refused.mp4"));
  // A missing object would also fit a request that was sent and turned down. Zero bytes in shows
  // that none got that far.
  EXPECT_EQ(otherServer->stats()["bytesIn"], 0);
}

TEST_F(HttpsClientsTest, OrvcpTrustsItsCaFileForItselfAndTheTool) {
  const std::string ca = " --ca-file " + certs_.caFile;
  // The same upload is run first without and then with the CA file, so the option alone accounts
  // for the different result.
  Run refused = Orvcp("upload " + filePath_ + " test-bucket/orvcp.mp4");
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  EXPECT_NE(refused.output.find("unable to get local issuer certificate"), std::string::npos)
      << refused.output;
  // The secret was in the command's environment, and a failure must not print it.
  EXPECT_EQ(refused.output.find(kStsKeySecret), std::string::npos);

  Run upload = Orvcp("upload " + filePath_ + " test-bucket/orvcp.mp4" + ca);
  EXPECT_EQ(upload.exitCode, 0) << upload.output;
  EXPECT_EQ(server_->objectBytes(kBucket, "orvcp.mp4"), bytes_);
  Run download = Orvcp("download test-bucket/orvcp.mp4 " + dir_.file("orvcp-back.mp4") + ca);
  EXPECT_EQ(download.exitCode, 0) << download.output;
  EXPECT_EQ(readFile(dir_.file("orvcp-back.mp4")), bytes_);
  // The tool path gets the same option, so orvcp has to pass the CA file on for this upload to
  // succeed.
  Run tool = Orvcp("tool-upload " + filePath_ + " test-bucket/orvcp-tool.mp4" + ca);
  EXPECT_EQ(tool.exitCode, 0) << tool.output;
  EXPECT_EQ(server_->objectBytes(kBucket, "orvcp-tool.mp4"), bytes_);

  Run missing = Orvcp("upload " + filePath_ + " test-bucket/x.mp4 --ca-file " + dir_.file("none.pem"));
  // A CA file that does not exist must give exit code 2 and name the option, where the refused
  // transfer above only had to be non-zero.
  EXPECT_EQ(missing.exitCode, 2) << missing.output;
  EXPECT_NE(missing.output.find("--ca-file"), std::string::npos) << missing.output;
}

}  // namespace
