// Everything a run leaves behind, scanned for credentials: a representative
// set of transfers (successes, service refusals, rejected keys, a wrong
// secret, stops that keep their checkpoints and temporary files, the tool
// task, orvcp) runs with the client layer's log at every level and the
// server's request log on, standard error captured to a file. Neither that
// file, nor any diagnostic line, error text, checkpoint, temporary file or
// orvcp output may hold a secret, a token or an Authorization value.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvcp_process.h"
#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "oss/OssClient.h"
#include "sdk/transfer_harness.h"
#include "support/log_capture.h"
#include "support/oss_server.h"
#include "support/time_scale.h"

namespace {

using namespace orvtest;

// The source file is 4 * 102400 + 11 = 409611 bytes, so it makes five parts, the last of 11 bytes.
// The refused upload relies on there being a part 2.
constexpr int64_t kPart = 102400;
constexpr char kWrongSecret[] = "OrvScanWrongSecret0123456789abcd";

// The client layer reads its log level when it starts: set it first.
class LoudClientLayer : public ::testing::Environment {
 public:
  // The 1 makes setenv replace a level the caller had set. The variable also reaches orvcp,
  // because spawnOrvcpWith passes on whatever it does not count as a credential.
  void SetUp() override {
    setenv("OSS_SDK_LOG_LEVEL", "all", 1);
    AlibabaCloud::OSS::InitializeSdk();
  }
  void TearDown() override { AlibabaCloud::OSS::ShutdownSdk(); }
};
// Registration happens while globals are initialised, ahead of any test. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LoudClientLayer);

// Standard error of this process, and of the children it starts meanwhile,
// goes to a file.
class StderrToFile {
 public:
  // The flush comes first so that text already buffered goes to the old standard error and not
  // into the captured file.
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    // The descriptor itself closes on exec, but dup2 does not copy that flag, so children still
    // inherit the redirected standard error. They share one file offset with this process, so
    // their lines follow each other instead of overwriting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushes before switching back; text still buffered would otherwise miss the file and escape
  // the scan.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Appends the path of every regular file under `folder`, depth first and in the order readdir
// gives. A folder that cannot be opened adds nothing.
void collectFiles(const std::string& folder, std::vector<std::string>* out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither listed nor descended into and
    // cannot cause a loop. An entry that has vanished since readdir is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      collectFiles(path, out);
    else if (S_ISREG(st.st_mode))
      out->push_back(path);
  }
  ::closedir(dir);
}

// Counts newline characters, so a last line without one is not counted.
size_t countLines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// The transfers run in an inner scope while standard error is redirected. What they produced is
// gathered into `sources` after that scope ends, and each source is then searched for each
// forbidden string.
TEST(SecretsScan, NothingARunWritesHoldsASecretATokenOrASignature) {
  TempDir dir;
  const std::string checkpoints = dir.file("checkpoints");
  ASSERT_EQ(::mkdir(checkpoints.c_str(), 0700), 0);
  const std::string source = dir.file("source.mp4");
  const std::string bytes = writeRandomFile(source, 4 * kPart + 11, 41);
  std::vector<std::string> errorTexts;
  LogCapture blogLines;
  const std::string captured = dir.file("stderr.log");
  {
    // Must come before the server starts, so that the server's log goes to the file too. Being a
    // local, it also restores standard error when an ASSERT leaves the test early.
    StderrToFile capture(captured);
    ServerOptions options;
    options.extraArgs = {"--verbose"};
    auto server = OssServer::Start(options);
    ASSERT_TRUE(server);
    auto job = [&](const std::string& key) {
      OrvUploadConfig config = serverJob(*server, key);
      config.filePath = source;
      // Both helpers below add one error text per run, so the count gives each job its own target:
      // the first download, after five uploads, writes down-5.mp4. Several downloads fetch the
      // same object and would otherwise share a target.
      config.downloadFilePath = dir.file("down-" + std::to_string(errorTexts.size()) + ".mp4");
      config.checkpointDir = checkpoints;
      config.partSize = kPart;
      config.threadNum = 2;
      return config;
    };
    // Runs one upload to its end and returns its result code. The error text is stored after a
    // success as well, so that it is scanned too. With `stopEarly` the progress handler asks for
    // the stop from inside the running transfer.
    auto upload = [&](OrvUploadConfig config, bool stopEarly = false) {
      OrvOssSDKUpload task;
      ProgressLog progress;
      task.setProgressHander(progress.handler([&](const OrvUploadPrgInfo&, size_t) {
        if (stopEarly) task.stopUpload();
      }));
      const int32_t result = task.startUpload(config);
      std::string code, message;
      task.getUploadErrorInfo(code, message);
      errorTexts.push_back(code + " " + message);
      return result;
    };
    auto download = [&](OrvUploadConfig config, bool stopEarly = false) {
      OrvOssSDKDownload task;
      ProgressLog progress;
      task.setProgressHander(progress.handler([&](const OrvUploadPrgInfo&, size_t) {
        if (stopEarly) task.stopDownload();
      }));
      const int32_t result = task.startDownload(config);
      std::string code, message;
      task.getDownloadErrorInfo(code, message);
      errorTexts.push_back(code + " " + message);
      return result;
    };

    // This object is the source of the later downloads, orvcp's included, so it has to be uploaded
    // first.
    EXPECT_EQ(upload(job("scan/ok.mp4")), 0);
    server->addFault(nlohmann::json{
        {"op", "UploadPart"}, {"partNumber", 2}, {"status", 403}, {"code", "AccessDenied"}, {"times", 0}});
    EXPECT_EQ(upload(job("scan/refused.mp4")), -4);  // its checkpoint stays
    // The fault names an operation and a part number but no object, so left in place it would also
    // hit the uploads that follow.
    server->clearFaults();
    OrvUploadConfig slow = job("scan/stopped.mp4");
    // The speed limit keeps the copy running long enough for the stop to take effect before it
    // completes.
    slow.limitSpeed = 100;
    EXPECT_EQ(upload(slow, true), -6);
    OrvUploadConfig wrongSecret = job("scan/wrong.mp4");
    wrongSecret.accessKeySecret = kWrongSecret;
    EXPECT_EQ(upload(wrongSecret), -4);
    OrvUploadConfig expired = job("scan/expired.mp4");
    expired.accessKeyId = kExpiredKeyId;
    expired.accessKeySecret = kExpiredKeySecret;
    expired.securityToken = kExpiredToken;
    EXPECT_EQ(upload(expired), -5);

    EXPECT_EQ(download(job("scan/ok.mp4")), 0);
    OrvUploadConfig slowDown = job("scan/ok.mp4");
    slowDown.limitSpeed = 100;
    // This stopped download is what the check for at least one temporary file further down counts
    // on.
    EXPECT_EQ(download(slowDown, true), -6);  // checkpoint and temporary file stay
    OrvUploadConfig wrongDown = job("scan/ok.mp4");
    wrongDown.accessKeySecret = kWrongSecret;
    EXPECT_EQ(download(wrongDown), -4);
    EXPECT_EQ(download(job("scan/missing.mp4")), -4);

    for (const char* secret : {kStsKeySecret, kWrongSecret}) {
      OrvOssUtilUpload tool;
      OrvUploadConfig config = job("scan/tool.mp4");
      config.accessKeySecret = secret;
      const int32_t result = tool.startUpload(config);
      // Compares addresses, not text. It works because the list holds the kWrongSecret array
      // itself; a copy of the string would not match.
      EXPECT_EQ(result, secret == kWrongSecret ? -1 : 0);
      std::string code, message;
      tool.getUploadErrorInfo(code, message);
      errorTexts.push_back(code + " " + message);
    }

    const std::string orvcpLog = dir.file("orvcp.log");
    // Four runs, an upload and a download with each secret. All append to one log, which lies in
    // the test's folder and is therefore picked up by collectFiles.
    for (const char* secret : {kStsKeySecret, kWrongSecret}) {
      for (bool up : {true, false}) {
        std::vector<std::string> args = {
            up ? "upload" : "download",
            up ? source : std::string(kBucket) + "/scan/ok.mp4",
            up ? std::string(kBucket) + "/scan/orvcp.mp4" : dir.file("orvcp-down.mp4"),
            "--endpoint",
            server->endpoint(),
            "--checkpoint-dir",
            checkpoints,
            "--part-size",
            std::to_string(kPart)};
        // Both downloads write orvcp-down.mp4, so the second may find the first one's file already
        // there.
        if (!up) args.push_back("--force");
        const pid_t pid = spawnOrvcp(args, orvcpLog, secret);
        ASSERT_GT(pid, 0);
        const int status = waitUpTo(pid, scaledMs(60000));
        EXPECT_EQ(status, secret == kWrongSecret ? 3 : 0) << readFile(orvcpLog);
        // -1 means the child was still running at the deadline. It is killed and reaped so that it
        // does not outlive the test.
        if (status == -1) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    }
    server.reset();  // its last lines reach the file before the scan
  }

  // What was captured, and where it came from.
  std::vector<std::pair<std::string, std::string>> sources = {{"standard error", readFile(captured)}};
  // Entries are only appended: the checks below read sources[0] as the captured standard error, so
  // that one must stay first.
  for (const auto& line : blogLines.Lines()) sources.push_back({"diagnostic line", line.text});
  for (const std::string& text : errorTexts) sources.push_back({"error text", text});
  std::vector<std::string> files;
  collectFiles(dir.path(), &files);
  size_t checkpointFiles = 0, tempFiles = 0;
  for (const std::string& path : files) {
    // The captured file lies in the scanned folder as well but is already sources[0]; reading it
    // again would report each finding twice.
    if (path == captured) continue;
    checkpointFiles += path.find(".ckpt") != std::string::npos;
    tempFiles += path.find(".orvtmp") != std::string::npos;
    sources.push_back({path, readFile(path)});
  }
  const size_t stderrLines = countLines(sources[0].second);
  // Setting ORV_SCAN_SHOW to any value, even an empty one, prints the whole capture.
  if (std::getenv("ORV_SCAN_SHOW")) std::fputs(sources[0].second.c_str(), stdout);
  // These four checks keep the scan from passing on nothing: an empty capture, or a run without
  // checkpoints or temporary files, would hold no secret either.
  EXPECT_NE(sources[0].second.find("[oss:debug]"), std::string::npos) << "no client layer log was captured";
  EXPECT_NE(sources[0].second.find(" op=UploadPart"), std::string::npos) << "no server log was captured";
  EXPECT_GT(checkpointFiles, 0u);
  EXPECT_GT(tempFiles, 0u);

  // Tokens are matched by a prefix too, in case one is written encoded.
  const std::vector<std::string> forbidden = {kStsKeySecret,
                                              kWrongSecret,
                                              kExpiredKeySecret,
                                              kStsToken,
                                              kExpiredToken,
                                              "OrvTestSecurityToken",
                                              std::string("OSS ") + kStsKeyId + ":",
                                              std::string("OSS ") + kExpiredKeyId + ":",
                                              "Signature="};
  // Counts pairs of source and forbidden string, not occurrences, since only the first match of a
  // string in a source is reported.
  size_t findings = 0;
  for (const auto& [where, text] : sources) {
    for (const std::string& secret : forbidden) {
      const size_t at = text.find(secret);
      if (at == std::string::npos) continue;
      ++findings;
      // Start of the line holding the match: with the match at 150 and the newline before it at
      // 120, this is 121. On the first line there is no earlier newline and it is 0.
      const size_t from = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      // Shows at most 200 characters of that line. When no newline follows, find returns npos, the
      // difference is huge and the limit of 200 applies.
      ADD_FAILURE() << where << " holds \"" << secret.substr(0, 6)
                    << "...\": " << text.substr(from, std::min<size_t>(200, text.find('\n', at) - from));
    }
  }
  // files.size() includes the captured standard error, which is reported separately, hence the
  // minus one.
  std::printf(
      "secrets scan: %zu lines of standard error (client layer at every level, server requests), "
      "%zu diagnostic lines, %zu error texts, %zu checkpoint and %zu temporary files, %zu files in "
      "all: %zu findings\n",
      stderrLines, blogLines.Lines().size(), errorTexts.size(), checkpointFiles, tempFiles, files.size() - 1,
      findings);
}

}  // namespace
