// orvcp: copies media files to and from object storage through
// liborvmediaupload, as a host application would.

#include <util/base.h>

#include <cstdio>
#include <string>

#include "command_line.h"
#include "connect_notice.h"
#include "console.h"
#include "credentials.h"
#include "demo.h"
#include "failure_words.h"
#include "interrupts.h"
#include "local_paths.h"
#include "orvmediaupload/OrvMediaUpload.h"
#include "orvmediaupload/orvmediaupload_c.h"
#include "progress_bar.h"
#include "resume_preview.h"
#include "service_calls.h"
#include "transfer_runner.h"
#include "trusted_ca.h"

namespace orvcp {
namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char* CommandName(Command command) {
  switch (command) {
    case Command::kUpload:
      return "upload";
    case Command::kDownload:
      return "download";
    case Command::kToolUpload:
      return "tool-upload";
    case Command::kUploads:
      return "uploads";
    default:
      return "orvcp";
  }
}

// A refusal before anything reached the service.
int Refuse(Console& console, const Options& options, int status, const std::string& text) {
  console.Error(text);
  console.Result({{"command", CommandName(options.command)}, {"exit", status}, {"message", text}});
  return status;
}

std::string ErrorDetail(const std::string& code, const std::string& message) {
  return (code.empty() ? std::string() : "[" + code + "] ") + message;
}

void TellResumePoint(Console& console, TaskKind kind, const Options& options, const std::string& localPath,
                     const std::string& checkpointDir) {
  if (kind == TaskKind::kToolUpload) return;  // the tool keeps checkpoints of its own
  const ResumePoint point =
      kind == TaskKind::kDownload
          ? FindDownloadResumePoint(checkpointDir, options.object.bucket, options.object.key, localPath)
          : FindUploadResumePoint(checkpointDir, options.object.bucket, options.object.key, localPath,
                                  static_cast<uint64_t>(options.partSize));
  if (!point.found) return;
  const char* verb = kind == TaskKind::kDownload ? "downloaded" : "uploaded";
  console.Tell("resuming: " + std::to_string(point.partsDone) + " of " + std::to_string(point.parts) +
                   " parts already " + verb,
               {{"event", "resuming"}, {"parts_done", point.partsDone}, {"parts", point.parts}});
}

int RunCopy(const Options& options, InterruptHandlers* interrupts, Console& console) {
  const TaskKind kind = options.command == Command::kDownload     ? TaskKind::kDownload
                        : options.command == Command::kToolUpload ? TaskKind::kToolUpload
                                                                  : TaskKind::kUpload;
  std::string error;
  Credentials credentials;
  if (!LoadCredentials(kind != TaskKind::kDownload, options.endpoint, &credentials, &error)) {
    return Refuse(console, options, kExitUsage, error);
  }

  std::string localPath = options.localPath;
  int64_t fileSize = 0;
  if (kind == TaskKind::kDownload) {
    if (IsDirectory(localPath)) localPath += "/" + BaseName(options.object.key);
    if (PathExists(localPath) && !options.force) {
      return Refuse(console, options, kExitUsage, localPath + " exists; pass --force to replace it");
    }
    if (IsDirectory(localPath)) return Refuse(console, options, kExitUsage, localPath + " is a folder");
    if (!IsDirectory(ParentFolder(localPath))) {
      return Refuse(console, options, kExitUsage, "folder " + ParentFolder(localPath) + " does not exist");
    }
  } else if (!IsReadableFile(localPath, &fileSize, &error)) {
    return Refuse(console, options, kExitUsage, error);
  }

  std::string checkpointDir = options.checkpointDir;
  if (checkpointDir.empty()) {
    checkpointDir = DefaultCheckpointFolder();
    if (checkpointDir.empty()) {
      return Refuse(console, options, kExitUsage,
                    "no cache folder is known (set HOME or XDG_CACHE_HOME, or pass --checkpoint-dir)");
    }
    // The tool keeps checkpoints of its own format; keep them apart.
    if (kind == TaskKind::kToolUpload) checkpointDir += "/ossutil";
  }
  if (!EnsureFolder(checkpointDir, &error)) return Refuse(console, options, kExitFailed, error);

  TransferPlan plan;
  plan.kind = kind;
  plan.keys = options.keys;
  plan.console = &console;
  plan.limitScope = options.limitScope;
  plan.watchConnect = ServiceAddressFor(credentials.endpoint, options.object.bucket, &plan.address);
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
    console.Info(object + " -> " + localPath);
  } else {
    console.Info(localPath + " (" + FormatBytes(fileSize) + ") -> " + object +
                 (kind == TaskKind::kToolUpload ? " via ossutil" : ""));
  }
  TellResumePoint(console, kind, options, localPath, checkpointDir);

  TransferOutcome outcome = RunTransfer(plan, interrupts);
  const std::vector<std::string> secrets = {credentials.accessKeySecret, credentials.securityToken};
  nlohmann::json result = {{"command", CommandName(options.command)},
                           {"object", object},
                           {"file", localPath},
                           {"seconds", outcome.seconds},
                           {"transferred", outcome.transferred},
                           {"total", outcome.total}};
  if (outcome.result == ORV_RESULT_OK) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", outcome.seconds);
    console.Info(plan.label + ": done in " + text);
    result["result"] = "done";
    result["exit"] = kExitOk;
    console.Result(result);
    return kExitOk;
  }
  if (outcome.result == ORV_RESULT_STOPPED) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f ms", outcome.stopLatencyMs < 0 ? 0.0 : outcome.stopLatencyMs);
    console.Info(plan.label + ": stopped (" + text + " after the request); run the same command again to resume from " +
                 checkpointDir);
    result["result"] = "stopped";
    result["exit"] = kExitStopped;
    console.Result(result);
    return kExitStopped;
  }
  std::string code = outcome.errorCode;
  std::string message = outcome.errorMessage;
  // A HEAD of an object in a missing bucket gets the same bare 404 as a
  // missing object; the bucket itself can tell them apart.
  if (kind == TaskKind::kDownload && code == "NoSuchKey") {
    if (ServiceCalls(credentials).BucketMayExist(options.object.bucket)) {
      message = "The object " + options.object.key + " does not exist in bucket " + options.object.bucket + ".";
    } else {
      code = "NoSuchBucket";
      message = "The bucket " + options.object.bucket + " does not exist.";
    }
  }
  const FailureWords words = DescribeFailure(kind, outcome.result, code, message, credentials.endpoint);
  std::string detail = ErrorDetail(code, message);
  if (kind == TaskKind::kToolUpload && code == "91") detail += " (ossutil64 or ossutil32 must sit beside orvcp)";
  const std::string shown = RedactSecrets(detail, secrets);
  const std::string describe =
      words.exitStatus == kExitRefused ? "the service refused the credentials" : DescribeResult(kind, outcome.result);
  console.Error(plan.label + ": " + describe + (shown.empty() ? std::string() : ": " + shown));
  if (!words.hint.empty()) console.Error(words.hint);
  result["result"] = words.exitStatus == kExitRefused ? "refused" : "failed";
  result["exit"] = words.exitStatus;
  result["code"] = RedactSecrets(code, secrets);
  result["message"] = RedactSecrets(message, secrets);
  if (!words.hint.empty()) result["hint"] = words.hint;
  console.Result(result);
  return words.exitStatus;
}

int RunUploads(const Options& options, Console& console) {
  std::string error;
  Credentials credentials;
  if (!LoadCredentials(false, options.endpoint, &credentials, &error)) {
    return Refuse(console, options, kExitUsage, error);
  }
  const std::vector<std::string> secrets = {credentials.accessKeySecret, credentials.securityToken};
  const std::string where = "oss://" + options.object.bucket + "/" + options.object.key;
  ServiceCalls service(credentials);
  std::vector<UnfinishedUpload> uploads;
  ServiceError failure;
  nlohmann::json result = {{"command", "uploads"}, {"bucket", options.object.bucket}, {"prefix", options.object.key}};
  if (!service.ListUploads(options.object.bucket, options.object.key, &uploads, &failure)) {
    const int status = IsCredentialRefusal(failure.code) ? kExitRefused : kExitFailed;
    const std::string shown = RedactSecrets(ErrorDetail(failure.code, failure.message), secrets);
    console.Error("uploads: cannot list the unfinished uploads of " + where + ": " + shown);
    result["result"] = status == kExitRefused ? "refused" : "failed";
    result["exit"] = status;
    result["code"] = failure.code;
    result["message"] = RedactSecrets(failure.message, secrets);
    console.Result(result);
    return status;
  }
  int status = kExitOk;
  size_t aborted = 0;
  for (const UnfinishedUpload& upload : uploads) {
    nlohmann::json event = {{"key", upload.key}, {"upload_id", upload.uploadId}, {"initiated", upload.initiated}};
    if (!options.abort) {
      event["event"] = "upload";
      console.Event(event);
      if (options.output != OutputMode::kJson)
        std::printf("%s  %s  %s\n", upload.initiated.c_str(), upload.uploadId.c_str(), upload.key.c_str());
      continue;
    }
    if (!service.AbortUpload(options.object.bucket, upload, &failure)) {
      if (IsCredentialRefusal(failure.code)) status = kExitRefused;
      if (status == kExitOk) status = kExitFailed;
      console.Error("uploads: cannot abort " + upload.key + " (" + upload.uploadId +
                    "): " + RedactSecrets(ErrorDetail(failure.code, failure.message), secrets));
      continue;
    }
    ++aborted;
    event["event"] = "aborted";
    console.Event(event);
    if (options.output != OutputMode::kJson)
      std::printf("aborted  %s  %s\n", upload.uploadId.c_str(), upload.key.c_str());
  }
  std::fflush(stdout);
  if (options.abort) {
    console.Info("uploads: aborted " + std::to_string(aborted) + " of " + std::to_string(uploads.size()) +
                 " unfinished uploads in " + where);
  } else {
    console.Info("uploads: " + std::to_string(uploads.size()) +
                 (uploads.size() == 1 ? " unfinished upload in " : " unfinished uploads in ") + where +
                 (uploads.empty() ? std::string() : "; their parts stay stored until resumed or aborted (--abort)"));
  }
  result["result"] = status == kExitOk ? "done" : status == kExitRefused ? "refused" : "failed";
  result["exit"] = status;
  result["count"] = uploads.size();
  result["aborted"] = aborted;
  console.Result(result);
  return status;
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
  if (options.command == Command::kVersion) {
    std::printf("orvcp %s (liborvmediaupload %s)\n", ORVCP_VERSION, orv_version());
    return kExitOk;
  }
  Console console(options.output, options.resultOnly);
  if (!options.caFile.empty() && !TrustCaFileForThisRun(options.caFile, &error)) {
    return Refuse(console, options, kExitUsage, error);
  }
  // A null handler selects the library's own, which writes only with a
  // non-null parameter.
  if (options.verbose) base_set_log_handler(nullptr, reinterpret_cast<void*>(1));

  InterruptHandlers interrupts;
  if (!interrupts.ok()) console.Error(interrupts.error() + "; Ctrl-C will end orvcp without a clean stop");
  StartOssSDK();
  int status = kExitOk;
  if (options.command == Command::kDemo) {
    status = RunDemo(options, &interrupts);
  } else if (options.command == Command::kUploads) {
    status = RunUploads(options, console);
  } else {
    status = RunCopy(options, &interrupts, console);
  }
  StopOssSDK();
  return status;
}
