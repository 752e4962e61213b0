/*
 * Carries out one copy between a local file and a stored object, directly or through ossutil, and
 * turns its outcome into words and an exit status. RunCopy loads the credentials, checks the local
 * side, makes the checkpoint folder, builds a TransferPlan and hands it to RunTransfer. A bad path
 * or a missing credential therefore ends in Refuse before the transfer starts. LocalSide carries
 * the settled path and checkpoint folder from the check to the plan, the resume lookup and the
 * messages. A transfer that neither succeeded nor was stopped goes on to ReportFailure, which
 * masks secrets before it prints.
 */
#include <cstdio>
#include <string>

#include "commands.h"
#include "credentials.h"
#include "failure_words.h"
#include "local_paths.h"
#include "orvmediaupload/OrvBaseTask.h"
#include "progress_bar.h"
#include "resume_preview.h"
#include "service_calls.h"
#include "transfer_runner.h"

namespace orvcp {
namespace {

// Takes what follows the last slash: "media/a.mp4" gives "a.mp4", a name without a slash comes
// back whole, and one that ends in a slash gives an empty string.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a.mp4" gives ".", "/a.mp4" gives "/" and "/tmp/a.mp4" gives "/tmp". The root has a case of its
// own because cutting at slash 0 would leave an empty path.
std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A command other than the two tested here counts as a plain upload, so a new kind of copy needs
// its own case.
TaskKind KindOf(Command command) {
  return command == Command::kDownload     ? TaskKind::kDownload
         : command == Command::kToolUpload ? TaskKind::kToolUpload
                                           : TaskKind::kUpload;
}

const char* CommandName(TaskKind kind) {
  return kind == TaskKind::kDownload ? "download" : kind == TaskKind::kToolUpload ? "tool-upload" : "upload";
}

// The local side of a copy, checked before anything is sent.
struct LocalSide {
  std::string path;  // a download into a folder gets the object's base name
  // Set by the readable-file check for uploads; a download leaves it at 0, and RunCopy prints it
  // for uploads only.
  int64_t fileSize = 0;
  std::string checkpointDir;
};

// False with *why when the local side cannot take part in the copy.
bool PrepareLocalSide(TaskKind kind, const Options& options, LocalSide* local, std::string* why) {
  local->path = options.localPath;
  if (kind == TaskKind::kDownload) {
    // Done first, so that the checks below look at the final name: for the folder "out" and the
    // key "media/a.mp4" they test "out/a.mp4".
    if (IsDirectory(local->path)) local->path += "/" + BaseName(options.object.key);
    if (PathExists(local->path) && !options.force) {
      *why = local->path + " exists; pass --force to replace it";
      return false;
    }
    // An existing path gets this far only with --force, which may replace a file but not a folder.
    // The path can still be a folder when the chosen folder holds one named like the object.
    if (IsDirectory(local->path)) {
      *why = local->path + " is a folder";
      return false;
    }
    if (!IsDirectory(ParentFolder(local->path))) {
      *why = "folder " + ParentFolder(local->path) + " does not exist";
      return false;
    }
  } else if (!IsReadableFile(local->path, &local->fileSize, why)) {
    return false;
  }
  local->checkpointDir = options.checkpointDir;
  // A folder given with --checkpoint-dir wins over the default. The ossutil subfolder below is
  // added to either, so both kinds of upload can share one --checkpoint-dir.
  if (local->checkpointDir.empty()) {
    local->checkpointDir = DefaultCheckpointFolder();
    if (local->checkpointDir.empty()) {
      *why = "no cache folder is known (set HOME or XDG_CACHE_HOME, or pass --checkpoint-dir)";
      return false;
    }
    // The tool keeps checkpoints of its own format; keep them apart.
    if (kind == TaskKind::kToolUpload) local->checkpointDir += "/ossutil";
  }
  return true;
}

// Copies values without checking them, so PrepareLocalSide must have settled local first.
TransferPlan MakePlan(TaskKind kind, const Options& options, const Credentials& credentials,
                      const LocalSide& local, Console* console) {
  TransferPlan plan;
  plan.kind = kind;
  plan.keys = options.keys;
  plan.console = console;
  plan.limitScope = options.limitScope;
  // One call fills plan.address and decides, by its return value, whether the connection is
  // watched.
  plan.watchConnect = ServiceAddressFor(credentials.endpoint, options.object.bucket, &plan.address);
  plan.label = kind == TaskKind::kDownload ? "download" : kind == TaskKind::kToolUpload ? "tool" : "upload";
  OrvUploadConfig& config = plan.config;
  config.accessKeyId = credentials.accessKeyId;
  config.accessKeySecret = credentials.accessKeySecret;
  config.securityToken = credentials.securityToken;
  config.endpoint = credentials.endpoint;
  config.bucket = options.object.bucket;
  config.objectKey = options.object.key;
  config.checkpointDir = local.checkpointDir;
  config.limitSpeed = options.limitKiB;
  config.threadNum = options.threads;
  config.partSize = options.partSize;
  // The config has one path field for each direction; only the one that fits kind is set.
  if (kind == TaskKind::kDownload) {
    config.downloadFilePath = local.path;
  } else {
    config.filePath = local.path;
  }
  return plan;
}

// Must run before the transfer, so that the counts are those an earlier run left behind. For
// uploads the part size goes into the lookup too. Without a resume point nothing is printed.
void TellResumePoint(Console& console, TaskKind kind, const Options& options, const LocalSide& local) {
  if (kind == TaskKind::kToolUpload) return;  // the tool keeps checkpoints of its own
  const ResumePoint point =
      kind == TaskKind::kDownload
          ? FindDownloadResumePoint(local.checkpointDir, options.object.bucket, options.object.key,
                                    local.path)
          : FindUploadResumePoint(local.checkpointDir, options.object.bucket, options.object.key, local.path,
                                  static_cast<uint64_t>(options.partSize));
  if (!point.found) return;
  const char* verb = kind == TaskKind::kDownload ? "downloaded" : "uploaded";
  console.Tell("resuming: " + std::to_string(point.partsDone) + " of " + std::to_string(point.parts) +
                   " parts already " + verb,
               {{"event", "resuming"}, {"parts_done", point.partsDone}, {"parts", point.parts}});
}

// The words and exit status of a transfer that neither succeeded nor was stopped.
int ReportFailure(TaskKind kind, const Options& options, const Credentials& credentials,
                  const TransferOutcome& outcome, const std::string& label, Console& console,
                  nlohmann::json result) {
  // These two values are masked in whatever is shown below. The access key id is not in the list.
  const std::vector<std::string> secrets = {credentials.accessKeySecret, credentials.securityToken};
  std::string code = outcome.errorCode;
  std::string message = outcome.errorMessage;
  // A HEAD of an object in a missing bucket gets the same bare 404 as a
  // missing object; the bucket itself can tell them apart.
  if (kind == TaskKind::kDownload && code == "NoSuchKey") {
    // Runs before the failure is classified, so the exit status and hint follow the corrected
    // code. NoSuchKey stays when the bucket may exist and becomes NoSuchBucket otherwise; both get
    // a message that names the bucket.
    if (ServiceCalls(credentials).BucketMayExist(options.object.bucket, options.object.key)) {
      message =
          "The object " + options.object.key + " does not exist in bucket " + options.object.bucket + ".";
    } else {
      code = "NoSuchBucket";
      message = "The bucket " + options.object.bucket + " does not exist.";
    }
  }
  // Classified by what is shown: a credential that happens to hold an error
  // name must not pass for the service's word.
  const FailureWords words =
      DescribeFailure(kind, outcome.result, code, RedactSecrets(message, secrets), credentials.endpoint);
  const bool refused = words.exitStatus == kExitRefused;
  // Joined from the raw code and message and masked as a whole just below. The ossutil advice is
  // added to this text only, so the JSON message stays without it.
  std::string detail = ErrorDetail(code, message);
  if (kind == TaskKind::kToolUpload && code == "91")
    detail += " (ossutil64 or ossutil32 must sit beside orvcp)";
  const std::string shown = RedactSecrets(detail, secrets);
  console.Error(
      label + ": " +
      (refused ? std::string("the service refused the credentials") : DescribeResult(kind, outcome.result)) +
      (shown.empty() ? std::string() : ": " + shown));
  if (!words.hint.empty()) console.Error(words.hint);
  // The JSON fields are masked one by one, because they are taken from the raw strings and not
  // from shown.
  result["result"] = refused ? "refused" : "failed";
  result["exit"] = words.exitStatus;
  result["code"] = RedactSecrets(code, secrets);
  result["message"] = RedactSecrets(message, secrets);
  if (!words.hint.empty()) result["hint"] = words.hint;
  console.Result(result);
  return words.exitStatus;
}

}  // namespace

// Returns the exit status for the process. Each way out reports through console first, either with
// Refuse or with one final Result.
int RunCopy(const Options& options, InterruptHandlers* interrupts, Console& console) {
  const TaskKind kind = KindOf(options.command);
  const std::string name = CommandName(kind);
  std::string error;
  Credentials credentials;
  // Uploads of both kinds need a security token; a download can go without one.
  if (!LoadCredentials(kind != TaskKind::kDownload, options.endpoint, &credentials, &error)) {
    return Refuse(console, name, kExitUsage, error);
  }
  LocalSide local;
  // Comes before EnsureFolder, so a refused path leaves no new checkpoint folder behind. A folder
  // that cannot be made exits with kExitFailed, not kExitUsage.
  if (!PrepareLocalSide(kind, options, &local, &error)) return Refuse(console, name, kExitUsage, error);
  if (!EnsureFolder(local.checkpointDir, &error)) return Refuse(console, name, kExitFailed, error);

  const TransferPlan plan = MakePlan(kind, options, credentials, local, &console);
  const std::string object = "oss://" + options.object.bucket + "/" + options.object.key;
  if (kind == TaskKind::kDownload) {
    console.Info(object + " -> " + local.path);
  } else {
    console.Info(local.path + " (" + FormatBytes(local.fileSize) + ") -> " + object +
                 (kind == TaskKind::kToolUpload ? " via ossutil" : ""));
  }
  TellResumePoint(console, kind, options, local);

  const TransferOutcome outcome = RunTransfer(plan, interrupts);
  // The fields that success, stop and failure share; each branch below adds "result" and "exit"
  // before it prints the object.
  nlohmann::json result = {{"command", name},
                           {"object", object},
                           {"file", local.path},
                           {"seconds", outcome.seconds},
                           {"transferred", outcome.transferred},
                           {"total", outcome.total}};
  char text[64];
  if (outcome.result == ORV_RESULT_OK) {
    std::snprintf(text, sizeof text, "%.1f s", outcome.seconds);
    console.Info(plan.label + ": done in " + text);
    result["result"] = "done";
    result["exit"] = kExitOk;
    console.Result(result);
    return kExitOk;
  }
  if (outcome.result == ORV_RESULT_STOPPED) {
    // A negative latency is shown as 0 ms.
    std::snprintf(text, sizeof text, "%.0f ms", outcome.stopLatencyMs < 0 ? 0.0 : outcome.stopLatencyMs);
    console.Info(plan.label + ": stopped (" + text +
                 " after the request); run the same command again to resume from " + local.checkpointDir);
    result["result"] = "stopped";
    result["exit"] = kExitStopped;
    console.Result(result);
    return kExitStopped;
  }
  return ReportFailure(kind, options, credentials, outcome, plan.label, console, result);
}

}  // namespace orvcp
