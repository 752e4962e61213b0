// orvcp: copies media files to and from object storage through
// liborvmediaupload, as a host application would.

#include <util/base.h>

#include <cstdio>
#include <string>

#include "command_line.h"
#include "credentials.h"
#include "demo.h"
#include "interrupts.h"
#include "local_paths.h"
#include "orvmediaupload/OrvMediaUpload.h"
#include "progress_bar.h"
#include "transfer_runner.h"
#include "trusted_ca.h"

namespace orvcp {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitStopped = 130;

void Fail(const std::string& text) { std::fprintf(stderr, "orvcp: %s\n", text.c_str()); }

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int RunCopy(const Options& options, InterruptHandlers* interrupts) {
  const TaskKind kind = options.command == Command::kDownload     ? TaskKind::kDownload
                        : options.command == Command::kToolUpload ? TaskKind::kToolUpload
                                                                  : TaskKind::kUpload;
  std::string error;
  Credentials credentials;
  if (!LoadCredentials(kind != TaskKind::kDownload, options.endpoint, &credentials, &error)) {
    Fail(error);
    return kExitUsage;
  }

  std::string localPath = options.localPath;
  int64_t fileSize = 0;
  if (kind == TaskKind::kDownload) {
    if (IsDirectory(localPath)) localPath += "/" + BaseName(options.object.key);
    if (PathExists(localPath) && !options.force) {
      Fail(localPath + " exists; pass --force to replace it");
      return kExitUsage;
    }
    if (IsDirectory(localPath)) {
      Fail(localPath + " is a folder");
      return kExitUsage;
    }
    if (!IsDirectory(ParentFolder(localPath))) {
      Fail("folder " + ParentFolder(localPath) + " does not exist");
      return kExitUsage;
    }
  } else if (!IsReadableFile(localPath, &fileSize, &error)) {
    Fail(error);
    return kExitUsage;
  }

  std::string checkpointDir = options.checkpointDir;
  if (checkpointDir.empty()) {
    checkpointDir = DefaultCheckpointFolder();
    if (checkpointDir.empty()) {
      Fail("no cache folder is known (set HOME or XDG_CACHE_HOME, or pass --checkpoint-dir)");
      return kExitUsage;
    }
    // The tool keeps checkpoints of its own format; keep them apart.
    if (kind == TaskKind::kToolUpload) checkpointDir += "/ossutil";
  }
  if (!EnsureFolder(checkpointDir, &error)) {
    Fail(error);
    return kExitFailed;
  }

  TransferPlan plan;
  plan.kind = kind;
  plan.keys = options.keys;
  plan.label = kind == TaskKind::kDownload ? "download" : kind == TaskKind::kToolUpload ? "tool" : "upload";
  OrvUploadConfig& config = plan.config;
  config.accessKeyId = credentials.accessKeyId;
  config.accessKeySecret = credentials.accessKeySecret;
  config.securityToken = credentials.securityToken;
  config.endpoint = credentials.endpoint;
  config.bucket = options.object.bucket;
  config.objectKey = options.object.key;
  config.checkpointDir = checkpointDir;
  config.limitSpeed = options.limitKiB;
  config.threadNum = options.threads;
  config.partSize = options.partSize;
  if (kind == TaskKind::kDownload) {
    config.downloadFilePath = localPath;
  } else {
    config.filePath = localPath;
  }

  const std::string object = "oss://" + options.object.bucket + "/" + options.object.key;
  if (kind == TaskKind::kDownload) {
    std::fprintf(stderr, "%s -> %s\n", object.c_str(), localPath.c_str());
  } else {
    std::fprintf(stderr, "%s (%s) -> %s%s\n", localPath.c_str(), FormatBytes(fileSize).c_str(),
                 object.c_str(), kind == TaskKind::kToolUpload ? " via ossutil" : "");
  }

  TransferOutcome outcome = RunTransfer(plan, interrupts);
  const std::vector<std::string> secrets = {credentials.accessKeySecret, credentials.securityToken};
  if (outcome.result == ORV_RESULT_OK) {
    std::fprintf(stderr, "%s: done in %.1f s\n", plan.label.c_str(), outcome.seconds);
    return kExitOk;
  }
  if (outcome.result == ORV_RESULT_STOPPED) {
    std::fprintf(
        stderr, "%s: stopped (%.0f ms after the request); run the same command again to resume from %s\n",
        plan.label.c_str(), outcome.stopLatencyMs < 0 ? 0.0 : outcome.stopLatencyMs, checkpointDir.c_str());
    return kExitStopped;
  }
  std::string detail = outcome.errorCode.empty() ? std::string() : "[" + outcome.errorCode + "] ";
  detail += outcome.errorMessage;
  if (kind == TaskKind::kToolUpload && outcome.errorCode == "91") {
    detail += " (ossutil64 or ossutil32 must sit beside orvcp)";
  }
  Fail(plan.label + ": " + DescribeResult(kind, outcome.result) +
       (detail.empty() ? std::string() : ": " + RedactSecrets(detail, secrets)));
  return outcome.result == ORV_RESULT_CREDENTIALS_REJECTED ? kExitRefused : kExitFailed;
}

}  // namespace
}  // namespace orvcp

int main(int argc, char** argv) {
  using namespace orvcp;
  Options options;
  std::string error;
  if (!ParseCommandLine(argc, argv, &options, &error)) {
    std::fprintf(stderr, "orvcp: %s\nTry 'orvcp --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (options.command == Command::kHelp) {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  if (!options.caFile.empty() && !TrustCaFileForThisRun(options.caFile, &error)) {
    Fail(error);
    return kExitUsage;
  }
  // A null handler selects the library's own, which writes only with a
  // non-null parameter.
  if (options.verbose) base_set_log_handler(nullptr, reinterpret_cast<void*>(1));

  InterruptHandlers interrupts;
  if (!interrupts.ok()) Fail(interrupts.error() + "; Ctrl-C will end orvcp without a clean stop");
  StartOssSDK();
  const int status =
      options.command == Command::kDemo ? RunDemo(options, &interrupts) : RunCopy(options, &interrupts);
  StopOssSDK();
  return status;
}
