// The stand-in tool's cp options. Input: fields separated by \x01. With
// fewer than nine fields the fields are the arguments themselves: any list
// parses without fault, and no refusal holds the success word. Otherwise the
// fields are a job (file, bucket, key, checkpoint folder, endpoint, key id,
// secret, region, token): the task's command line for it must read back as
// exactly that job, whatever the values look like.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cp_options.h"
#include "fuzz_input.h"
#include "orvmediaupload/OrvUploadConfig.h"
#include "platform/process.h"
#include "progress_statement.h"
#include "tool/cp_command_line.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Refusal(const std::string& error) {
  return std::string(orv::ossutil::WithoutSuccessWord(error)).find(orv::ossutil::kSuccessWord) ==
         std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> fields = orvtest::Fields(data, size, '\x01');
  orv::ossutil::CpOptions options;
  std::string error;
  if (fields.size() < 9) {
    if (!orv::ossutil::ParseCpOptions(fields, &options, &error)) Check(Refusal(error));
    return 0;
  }
  for (const std::string& field : fields) {
    if (field.find('\0') != std::string::npos) return 0;  // no command line carries one
  }

  OrvUploadConfig job;
  job.filePath = fields[0];
  job.bucket = fields[1];
  job.objectKey = fields[2];
  job.checkpointDir = fields[3];
  job.endpoint = fields[4];
  job.accessKeyId = fields[5];
  job.accessKeySecret = fields[6];
  job.stsRegion = fields[7];
  job.securityToken = fields[8];
  const std::string line = orv::tool::BuildToolCommandLine("/opt/app/ossutil64", job);
  std::vector<std::string> args;
  for (const std::wstring& arg : orv::platform::SplitCommandLine(orvtest::Widen(line))) {
    args.push_back(orvtest::Narrow(arg));
  }
  args.erase(args.begin());

  const bool accepted = orv::ossutil::ParseCpOptions(args, &options, &error);
  Check(!options.help);
  // What the stand-in itself refuses: no file, no bucket, no endpoint or
  // credentials, or a destination it must complete from a file name.
  const bool plain = !job.filePath.empty() && !job.bucket.empty() &&
                     job.bucket.find('/') == std::string::npos && !job.objectKey.empty() &&
                     job.objectKey.back() != '/' && !job.endpoint.empty() && !job.accessKeyId.empty() &&
                     !job.accessKeySecret.empty();
  if (!accepted) {
    Check(!plain);
    Check(Refusal(error));
    return 0;
  }
  Check(options.source == job.filePath);
  Check(options.checkpointDir == job.checkpointDir);
  Check(options.endpoint == job.endpoint);
  Check(options.accessKeyId == job.accessKeyId);
  Check(options.accessKeySecret == job.accessKeySecret);
  Check(options.stsRegion == job.stsRegion);
  Check(options.securityToken == job.securityToken);
  Check(options.partSize == job.partSize && options.parallel == job.threadNum && options.maxUpSpeed == 0);
  if (plain) Check(options.bucket == job.bucket && options.key == job.objectKey);
  return 0;
}
