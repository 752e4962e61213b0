// orvcp: copies media files to and from object storage through
// liborvmediaupload, as a host application would.

#include <util/base.h>

#include <cstdio>
#include <string>

#include "cli_options.h"
#include "commands.h"
#include "console.h"
#include "demo.h"
#include "failure_words.h"
#include "interrupts.h"
#include "orvmediaupload/OrvMediaUpload.h"
#include "orvmediaupload/orvmediaupload_c.h"
#include "trusted_ca.h"

// Usage errors, help and version are answered before anything is started. After StartOssSDK the
// three command branches meet again at StopOssSDK, so a new branch must not return early; the exit
// status is the command's own.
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
    return Refuse(console, argv[1], kExitUsage, error);
  }
  // A null handler selects the library's own, which writes only with a
  // non-null parameter.
  if (options.verbose) base_set_log_handler(nullptr, reinterpret_cast<void*>(1));

  // Declared before the SDK starts, so its destructor puts the old handlers back only after
  // StopOssSDK has returned.
  InterruptHandlers interrupts;
  // Not fatal: without the pipe no handlers are installed, and the signals keep the actions they
  // had.
  if (!interrupts.ok()) console.Error(interrupts.error() + "; Ctrl-C will end orvcp without a clean stop");
  StartOssSDK();
  int status = kExitOk;
  if (options.command == Command::kDemo) {
    status = RunDemo(options, &interrupts);
  } else if (options.command == Command::kUploads) {
    status = RunUploads(options, console);
  } else {
    // Any command not named above is treated as a copy, so a new Command value without its own
    // branch ends up here.
    status = RunCopy(options, &interrupts, console);
  }
  StopOssSDK();
  return status;
}
