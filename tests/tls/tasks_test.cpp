// The SDK tasks over https with nothing but the HTTP layer's default
// certificate checks: the system trust store holds the test's CA (see
// support/system_trust.h), and every way a server's certificate can be wrong
// ends the transfer before a request byte leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "orvmediaupload/orvmediaupload_c.h"
#include "orvmediaupload/orvmediaupload_cpp.h"
#include "sdk/start_trust.h"
#include "oss/model/client_errors.h"
#include "sdk/transfer_harness.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "support/system_trust.h"
#include "support/time_scale.h"
#include "support/tls_certs.h"

namespace {

using namespace orvtest;

constexpr char kDomain[] = "oss.orv.test";
constexpr int64_t kPart = 102400;
// Ten parts of 102400 bytes make a file of 1024000 bytes with no short part at the end.
constexpr int kParts = 10;

// Puts the test CA in the system store and prepares the source file, but leaves starting a server
// to each test, because the certificate it shows is what varies. Members go in reverse order, so
// the trust set-up ends before the folder it was installed from is removed.
class HttpsTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateNamespaceProblem().empty()) GTEST_SKIP() << privateNamespaceProblem();
    certs_ = TestCertificates::Make(dir_.path(), kDomain);
    ASSERT_TRUE(certs_.ok()) << certs_.error;
    // Filled in here because the CA file does not exist until Make has run. Both the bare domain
    // and the bucket's name under it are passed, as virtual-hosted requests put the bucket in the
    // host name.
    trust_.emplace(
        SystemTrust::Install(certs_.caFile, {kDomain, std::string(kBucket) + "." + kDomain}, dir_.path()));
    ASSERT_TRUE(trust_->ok()) << trust_->error();
    filePath_ = dir_.file("clip.mp4");
    bytes_ = writeRandomFile(filePath_, kParts * kPart, 15);
    ASSERT_EQ(::mkdir(dir_.file("checkpoints").c_str(), 0700), 0);
  }

  // cert empty: a plain-HTTP server.
  std::unique_ptr<OssServer> StartServer(const CertAndKey& cert) {
    ServerOptions options;
    options.tls = cert;
    options.extraArgs = {"--domain", kDomain};
    return OssServer::Start(options);
  }

  // One record serves both directions: uploads read filePath, downloads write downloadFilePath.
  // Every download in a test lands on the same back.mp4, so a test with several cases has to
  // remove it after each success, or a later check could see the old file.
  OrvUploadConfig Job(const std::string& endpoint, const std::string& key) {
    OrvUploadConfig job;
    job.accessKeyId = kStsKeyId;
    job.accessKeySecret = kStsKeySecret;
    job.securityToken = kStsToken;
    job.endpoint = endpoint;
    job.bucket = kBucket;
    job.objectKey = key;
    job.filePath = filePath_;
    job.downloadFilePath = dir_.file("back.mp4");
    job.checkpointDir = dir_.file("checkpoints");
    job.partSize = kPart;
    job.threadNum = 1;
    return job;
  }

  TempDir dir_;
  TestCertificates certs_;
  std::optional<SystemTrust> trust_;
  std::string filePath_;
  std::string bytes_;
};

// A start that is stopped at its first report, then started again to the end.
template <typename Task>
void StopAtFirstReportThenResume(Task& task, OrvUploadConfig job,
                                 int32_t (Task::*start)(const OrvUploadConfig&), int32_t (Task::*stop)()) {
  ProgressLog progress;
  task.setProgressHander(progress.handler());
  // Unthrottled, a file this small could be finished before the stop arrives, and there would be
  // nothing left to resume.
  job.limitSpeed = 400;  // about 2.5 s for the whole file
  {
    // start blocks until the transfer ends, so it runs in the background while this thread waits
    // for a report and calls stop. The lambda refers to job itself, so the inner block has to be
    // over before job is changed below.
    BackgroundStart running([&] { return (task.*start)(job); });
    ASSERT_TRUE(progress.waitForReports(1, 10000));
    (task.*stop)();
    ASSERT_TRUE(running.waitFor(5000));
    // A stopped start returns -6, apart from the -4 the other tests expect for a failed one.
    EXPECT_EQ(running.result(), -6);
  }
  job.limitSpeed = 0;
  // The same task and job go again with only the speed changed, so this also shows that a stopped
  // task can be restarted.
  EXPECT_EQ((task.*start)(job), 0);
  std::string code, message;
  // The two task classes name their error getter differently; if constexpr compiles only the
  // branch that fits Task.
  if constexpr (std::is_same_v<Task, OrvOssSDKUpload>) {
    task.getUploadErrorInfo(code, message);
  } else {
    task.getDownloadErrorInfo(code, message);
  }
  // Success must leave both strings empty, so nothing of the earlier stop may linger.
  EXPECT_EQ(code + message, "");
}

TEST_F(HttpsTasksTest, UploadAndDownloadStopAndResumeByteIdenticalWithTheDefaultChecks) {
  auto server = StartServer(certs_.server);
  ASSERT_TRUE(server);
  // Both cases reach the same server and certificate by different names. The first matches the
  // certificate's IP entry; in the second the bucket becomes a host label, which the wildcard
  // entry covers.
  struct Case {
    const char* name;
    std::string endpoint;
  } cases[] = {
      {"path style on 127.0.0.1", server->endpoint()},
      {"virtual-hosted under *.oss.orv.test",
       "https://" + std::string(kDomain) + ":" + std::to_string(server->port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name gives each turn its own object. It also puts spaces and, in the second case,
    // an asterisk into the key, which the request URL and its signature must handle alike.
    const std::string key = std::string("https/") + c.name;
    OrvOssSDKUpload upload;
    StopAtFirstReportThenResume(upload, Job(c.endpoint, key), &OrvOssSDKUpload::startUpload,
                                &OrvOssSDKUpload::stopUpload);
    EXPECT_EQ(server->objectBytes(kBucket, key), bytes_);

    const std::string target = dir_.file("back.mp4");
    OrvOssSDKDownload download;
    // Fetches the object the upload above has just stored, so the order of the two matters.
    StopAtFirstReportThenResume(download, Job(c.endpoint, key), &OrvOssSDKDownload::startDownload,
                                &OrvOssSDKDownload::stopDownload);
    EXPECT_EQ(readFile(target), bytes_);
    ::unlink(target.c_str());
  }
}

// A reset must reach a TLS client too: a client left waiting on a connection
// whose server end is gone would hang until its timeout instead of retrying.
TEST_F(HttpsTasksTest, AConnectionTheServerResetsMidBodyIsResetForTheClientWhichRetries) {
  auto server = StartServer(certs_.server);
  ASSERT_TRUE(server);
  // Breaks part 3 after 1000 of its 102400 bytes, which is well inside the body, with the client
  // still sending.
  server->addFault({{"op", "UploadPart"}, {"partNumber", 3}, {"dropAfterRequestBytes", 1000}});
  OrvOssSDKUpload upload;
  const auto started = SteadyClock::now();
  EXPECT_EQ(upload.startUpload(Job(server->endpoint(), "reset.mp4")), 0);
  // Bytes that match in the end would not show a client that hung first, so the time is bounded
  // too. ORV_TEST_TIME_SCALE widens the bound: a scale of 3 makes it 30 seconds.
  EXPECT_LT(msSince(started), scaledMs(10000)) << "the client waited out its timeout";
  EXPECT_EQ(server->objectBytes(kBucket, "reset.mp4"), bytes_);
  // Ten parts and one repeat make 11. A higher count would mean that parts which had already
  // arrived were sent again.
  EXPECT_EQ(server->stats()["requests"]["UploadPart"], kParts + 1);
}

TEST_F(HttpsTasksTest, BadCertificatesAndPlainServersAreRefusedBeforeAnyRequestByte) {
  // Each case breaks one thing only: the issuer, the name, the dates or TLS itself. The task's
  // code is the same for all four, so curlText is what tells that the intended check refused the
  // server.
  struct Case {
    const char* name;
    CertAndKey cert;  // empty: the server speaks plain HTTP
    const char* curlText;
  } cases[] = {
      {"CA nobody trusts", certs_.otherCa, "unable to get local issuer certificate"},
      {"certificate for another name", certs_.wrongName,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired certificate", certs_.expired, "certificate has expired"},
      {"plain HTTP server", {}, "wrong version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.cert);
    ASSERT_TRUE(server);
    // The scheme is written out here so that the plain HTTP server is also approached over TLS.
    const std::string endpoint = "https://" + server->hostPort();
    // The object really exists, so the download cannot fail merely because there is nothing to
    // fetch.
    server->putObject(kBucket, "present.mp4", "bytes the download must not fetch");
    // Clears the counters after the set-up, so that the zeros checked below speak for the two
    // starts alone.
    server->resetStats();

    std::string code, message;
    OrvOssSDKUpload upload;
    EXPECT_EQ(upload.startUpload(Job(endpoint, "refused.mp4")), -4);
    upload.getUploadErrorInfo(code, message);
    EXPECT_EQ(code, AlibabaCloud::OSS::kNetworkErrorCode);
    EXPECT_NE(message.find(c.curlText), std::string::npos) << message;
    // These messages can end up in a host's logs, so neither the secret nor the token may appear
    // in them.
    EXPECT_EQ(message.find(kStsKeySecret), std::string::npos) << message;
    EXPECT_EQ(message.find(kStsToken), std::string::npos) << message;
    // Keeps the full text in gtest's report even when the test passes.
    RecordProperty(std::string("upload_error ") + c.name, message);

    OrvOssSDKDownload download;
    OrvUploadConfig job = Job(endpoint, "present.mp4");
    EXPECT_EQ(download.startDownload(job), -4);
    download.getDownloadErrorInfo(code, message);
    EXPECT_EQ(code, AlibabaCloud::OSS::kNetworkErrorCode);
    EXPECT_NE(message.find(c.curlText), std::string::npos) << message;
    // A refused download must not create its target, not even as an empty file.
    EXPECT_FALSE(fileExists(job.downloadFilePath));

    // Taken after both starts, so one snapshot covers the upload and the download.
    const nlohmann::json stats = server->stats();
    EXPECT_EQ(stats["totalRequests"], 0) << stats.dump();
    EXPECT_EQ(stats["bytesIn"], 0) << stats.dump();
  }
}

// A host's own CA file (ORV_CA_FILE for C++ hosts) is trusted beside the
// system's store, never instead of it; a file the library cannot use fails
// the start before a byte is sent.
TEST_F(HttpsTasksTest, AHostCaFileIsTrustedBesideTheSystemStore) {
  // Cut short: a CA certificate whose bytes merely differ can still parse,
  // and a trust anchor's own signature is never checked.
  const std::string whole = readFile(certs_.otherCaFile);
  // Half the file keeps the BEGIN line but loses the END line. That sets it apart from the key
  // file below, which is whole PEM but holds no certificate, and each of the two must get its own
  // message.
  ASSERT_TRUE(writeFile(dir_.file("damaged.pem"), whole.substr(0, whole.size() / 2)));
  // The first two cases show that the two sources add up: the named file makes the other CA
  // trusted, and naming it does not shut out the system's CA. The third is the control without a
  // file. The last three use a server that would be trusted anyway, so only the unusable file can
  // make them fail.
  struct Case {
    const char* name;
    CertAndKey cert;
    std::string caFile;
    int32_t expected;
    const char* code;
    std::string text;
  } cases[] = {
      {"server of an untrusted CA, that CA named", certs_.otherCa, certs_.otherCaFile, 0, "", ""},
      {"server of the system's CA, another CA named", certs_.server, certs_.otherCaFile, 0, "", ""},
      {"server of an untrusted CA, no file", certs_.otherCa, "", -4, AlibabaCloud::OSS::kNetworkErrorCode,
       "unable to get local issuer certificate"},
      {"missing file", certs_.server, dir_.file("missing.pem"), -4, AlibabaCloud::OSS::kFileErrorCode,
       "cannot read the CA file " + dir_.file("missing.pem")},
      {"a key, no certificate", certs_.server, certs_.server.key, -4, AlibabaCloud::OSS::kFileErrorCode,
       "holds no PEM certificate"},
      {"damaged certificate", certs_.server, dir_.file("damaged.pem"), -4, AlibabaCloud::OSS::kFileErrorCode,
       "holds a damaged PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.cert);
    ASSERT_TRUE(server);
    // The variable belongs to the whole process and changes on every turn, so each start has to
    // read it afresh. A value remembered from the first case would break the later ones.
    setEnv(orv::sdk::kCaFileVariable, c.caFile.c_str());
    const std::string key = std::string("ca-file/") + c.name;
    OrvUploadConfig job = Job(server->endpoint(), key);
    std::string code, message;
    OrvOssSDKUpload upload;
    EXPECT_EQ(upload.startUpload(job), c.expected);
    upload.getUploadErrorInfo(code, message);
    EXPECT_EQ(code, c.code);
    // In the successful cases the expected text is empty, which find matches in any message; there
    // the code check above and the byte comparisons below carry the test.
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    OrvOssSDKDownload download;
    EXPECT_EQ(download.startDownload(job), c.expected);
    // The download can be compared with the source file because the upload has just stored it
    // under the same key.
    if (c.expected == 0) {
      EXPECT_EQ(server->objectBytes(kBucket, key), bytes_);
      EXPECT_EQ(readFile(job.downloadFilePath), bytes_);
      ::unlink(job.downloadFilePath.c_str());
    } else {
      download.getDownloadErrorInfo(code, message);
      EXPECT_NE(message.find(c.text), std::string::npos) << message;
      EXPECT_FALSE(fileExists(job.downloadFilePath));
      // The server is new for each case, so its counters need no reset before this check.
      EXPECT_EQ(server->stats()["totalRequests"], 0);
    }
  }
  // Later tests in this process would otherwise start with the last case's damaged file.
  unsetEnv(orv::sdk::kCaFileVariable);
}

// The C interface's ca_file does the same for its one job, and a record of
// the first version's size, which has no such field, is read without it.
TEST_F(HttpsTasksTest, TheCInterfacesCaFileTrustsItsCaForThatJobOnly) {
  // Every case meets this one server, whose CA is not in the system store, so a start can succeed
  // only through ca_file.
  auto server = StartServer(certs_.otherCa);
  ASSERT_TRUE(server);
  const std::string endpoint = server->endpoint();
  // The third case sets the same ca_file as the first and differs only in the size it declares.
  // The library must go by that size and leave the field unread, so the start fails as if no file
  // had been named.
  struct Case {
    const char* name;
    uint32_t structSize;
    const char* caFile;
    int32_t expected;
  } cases[] = {
      {"this version's record", sizeof(orv_config), certs_.otherCaFile.c_str(), ORV_OK},
      {"the same record without a file", sizeof(orv_config), nullptr, ORV_FAILED},
      {"a 1.0 record, the field past its size", ORV_CONFIG_SIZE_V1, certs_.otherCaFile.c_str(), ORV_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("c-ca-file/") + c.name;
    orv_config config;
    // Zeroes the fields not set below, so that none holds a stray pointer. struct_size has to be
    // written after this, or it would be wiped.
    std::memset(&config, 0, sizeof config);
    config.struct_size = c.structSize;
    config.access_key_id = kStsKeyId;
    config.access_key_secret = kStsKeySecret;
    config.security_token = kStsToken;
    config.endpoint = endpoint.c_str();
    config.bucket = kBucket;
    config.object_key = key.c_str();
    config.file_path = filePath_.c_str();
    config.ca_file = c.caFile;
    orv_task* task = nullptr;
    ASSERT_EQ(orv_upload_create(&task), ORV_OK);
    // The server is shared by the cases, so an earlier success would otherwise count against the
    // zero expected of a refused start.
    server->resetStats();
    // The start returns the outcome of the whole transfer, so the task can be destroyed and the
    // object compared straight afterwards.
    EXPECT_EQ(orv_task_start(task, &config), c.expected);
    EXPECT_EQ(orv_task_destroy(task), ORV_OK);
    if (c.expected == ORV_OK) {
      EXPECT_EQ(server->objectBytes(kBucket, key), bytes_);
    } else {
      EXPECT_EQ(server->stats()["totalRequests"], 0);
    }
    // No other task of the process trusts the job's CA.
    OrvOssSDKUpload other;
    // Runs after the C job on purpose: if a successful job left its CA behind in shared state,
    // this start would return 0 instead of -4.
    EXPECT_EQ(other.startUpload(Job(endpoint, key + ".other")), -4);
  }

  // The C interface's header-only C++ face hands its caFile on.
  orvmediaupload::Task task(orvmediaupload::Task::kUpload);
  // The caller sets no record size here, so this also checks that the wrapper declares one large
  // enough to include ca_file.
  orvmediaupload::Config config;
  config.endpoint = endpoint;
  config.accessKeyId = kStsKeyId;
  config.accessKeySecret = kStsKeySecret;
  config.securityToken = kStsToken;
  config.bucket = kBucket;
  config.objectKey = "c-ca-file/through the C++ face";
  config.filePath = filePath_;
  config.caFile = certs_.otherCaFile;
  EXPECT_EQ(task.start(config).code, ORV_OK);
  EXPECT_EQ(server->objectBytes(kBucket, config.objectKey), bytes_);
}

}  // namespace
