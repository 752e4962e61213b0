/*
 * Lists the unfinished uploads of a bucket under a key prefix and, with options.abort, aborts them
 * one by one. Credentials are loaded before any service call, and a failed listing ends the
 * command early. After that each upload stands alone: one that cannot be aborted is reported and
 * the loop goes on. Both exits after the credential step pass one result object to console.Result,
 * carrying the same status the function returns.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "credentials.h"
#include "failure_words.h"
#include "service_calls.h"

namespace orvcp {
namespace {

// Any status other than kExitOk and kExitRefused reads as "failed", so a new exit code needs its
// own case here to be told apart.
const char* ResultWord(int status) {
  return status == kExitOk ? "done" : status == kExitRefused ? "refused" : "failed";
}

// One upload on its line of stdout (the listing is the command's output,
// so --quiet keeps it), or as an event with --json.
void Show(const Options& options, Console& console, const UnfinishedUpload& upload, const char* event) {
  console.Event({{"event", event},
                 {"key", upload.key},
                 {"upload_id", upload.uploadId},
                 {"initiated", upload.initiated}});
  // With JSON output the event above is the upload's only report.
  if (options.output == OutputMode::kJson) return;
  if (options.abort) {
    std::printf("aborted  %s  %s\n", upload.uploadId.c_str(), upload.key.c_str());
  } else {
    std::printf("%s  %s  %s\n", upload.initiated.c_str(), upload.uploadId.c_str(), upload.key.c_str());
  }
}

// With 3 listed and 2 aborted this gives "aborted 2 of 3 unfinished uploads in ...". Without
// --abort, 1 takes the singular, and 0 drops the remark about stored parts, as there are none to
// mention.
std::string Summary(const Options& options, size_t listed, size_t aborted, const std::string& where) {
  if (options.abort) {
    return "uploads: aborted " + std::to_string(aborted) + " of " + std::to_string(listed) +
           " unfinished uploads in " + where;
  }
  return "uploads: " + std::to_string(listed) +
         (listed == 1 ? " unfinished upload in " : " unfinished uploads in ") + where +
         (listed == 0 ? std::string() : "; their parts stay stored until resumed or aborted (--abort)");
}

}  // namespace

int RunUploads(const Options& options, Console& console) {
  std::string error;
  Credentials credentials;
  if (!LoadCredentials(false, options.endpoint, &credentials, &error)) {
    return Refuse(console, "uploads", kExitUsage, error);
  }
  // Service messages can echo what the request carried, so the error paths below pass them through
  // RedactSecrets with these two values.
  const std::vector<std::string> secrets = {credentials.accessKeySecret, credentials.securityToken};
  const std::string where = "oss://" + options.object.bucket + "/" + options.object.key;
  // Started here so that both exits extend the same object: a failed listing adds code and
  // message, a finished run adds count and aborted.
  nlohmann::json result = {
      {"command", "uploads"}, {"bucket", options.object.bucket}, {"prefix", options.object.key}};
  ServiceCalls service(credentials);
  std::vector<UnfinishedUpload> uploads;
  ServiceError failure;
  if (!service.ListUploads(options.object.bucket, options.object.key, &uploads, &failure)) {
    const int status = IsCredentialRefusal(failure.code) ? kExitRefused : kExitFailed;
    console.Error("uploads: cannot list the unfinished uploads of " + where + ": " +
                  RedactSecrets(ErrorDetail(failure.code, failure.message), secrets));
    result.update({{"result", ResultWord(status)},
                   {"exit", status},
                   {"code", failure.code},
                   {"message", RedactSecrets(failure.message, secrets)}});
    console.Result(result);
    return status;
  }
  int status = kExitOk;
  size_t aborted = 0;
  for (const UnfinishedUpload& upload : uploads) {
    if (!options.abort) {
      Show(options, console, upload, "upload");
    } else if (service.AbortUpload(options.object.bucket, upload, &failure)) {
      ++aborted;
      Show(options, console, upload, "aborted");
    } else {
      // A refusal outranks other failures whatever the order: failed then refused ends as
      // kExitRefused, and refused then failed stays there, because kExitFailed is set only from
      // kExitOk.
      if (IsCredentialRefusal(failure.code)) status = kExitRefused;
      if (status == kExitOk) status = kExitFailed;
      console.Error("uploads: cannot abort " + upload.key + " (" + upload.uploadId +
                    "): " + RedactSecrets(ErrorDetail(failure.code, failure.message), secrets));
    }
  }
  // Pushes the buffered listing out before the summary, so the two keep their order even when they
  // go to different streams.
  std::fflush(stdout);
  console.Info(Summary(options, uploads.size(), aborted, where));
  result.update(
      {{"result", ResultWord(status)}, {"exit", status}, {"count", uploads.size()}, {"aborted", aborted}});
  console.Result(result);
  return status;
}

}  // namespace orvcp
