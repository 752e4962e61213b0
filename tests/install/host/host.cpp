// A host built only against the installed package, the way an application
// uses the library: the umbrella header, libobs's util headers and nothing
// else from the source tree.
//   host util  every re-exported libobs util function resolves
//   host log   the log handler as hosts and libobs see it; the driver checks
//              standard output, standard error and the debugger output
#include <dlfcn.h>
#include <orvmediaupload/OrvMediaUpload.h>
#include <util/base.h>
#include <util/bmem.h>
#include <util/config-file.h>
#include <util/dstr.h>
#include <util/lexer.h>
#include <util/platform.h>
#include <util/text-lookup.h>
#include <util/threading.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct UtilRef {
  const char* name;
  const void* address;
};

const UtilRef kUtilRefs[] = {
#include "util_refs.inc"
};

int CheckUtil() {
  int failures = 0;
  for (const UtilRef& ref : kUtilRefs) {
    const void* global = dlsym(RTLD_DEFAULT, ref.name);
    if (ref.address == nullptr || global != ref.address) {
      std::fprintf(stderr, "%s does not resolve to one global definition\n", ref.name);
      ++failures;
    }
  }
  // The library's own exported names work from here too.
  if (fnOrvMediaUploadSDK() != 42 || nOrvMediaUploadSDK != 0) ++failures;
  if (wchar2string(L"\u00e9") != "\xc3\xa9") ++failures;
  StartOssSDK();
  {
    OrvOssSDKUpload upload;
    OrvOssSDKDownload download;
    OrvOssUtilUpload tool;
    OrvBaseUpload& base = upload;
    std::string code, message;
    if (base.pauseUpload() != 0 || download.resumeDownload() != 0 || tool.pauseUpload() != 0) ++failures;
    if (upload.getUploadErrorInfo(code, message) != 0 || !code.empty()) ++failures;
  }
  StopOssSDK();
  if (failures == 0) std::printf("util ok %zu\n", sizeof(kUtilRefs) / sizeof(kUtilRefs[0]));
  return failures == 0 ? 0 : 1;
}

struct HostLines {
  int count = 0;
  int libobs_lines = 0;
};

void HostHandler(int level, const char* format, va_list args, void* param) {
  char line[256];
  std::vsnprintf(line, sizeof(line), format, args);
  auto* lines = static_cast<HostLines*>(param);
  ++lines->count;
  if (level == LOG_ERROR && std::strncmp(line, "bmalloc:", 8) == 0) ++lines->libobs_lines;
}

int CheckLog() {
  int marker = 0;
  // Nothing registered yet: silent, for the host's lines and for libobs's
  // own (a zero-byte allocation is reported by libobs through blog).
  blog(600, "runExe %s", "before registration ");
  blog(LOG_ERROR, "before registration");
  bfree(bmalloc(0));

  base_set_log_handler(nullptr, &marker);
  log_handler_t handler = nullptr;
  void* param = nullptr;
  base_get_log_handler(&handler, &param);
  if (handler != &def_log_handler || param != &marker) return 2;

  blog(600, "runExe %s", "stop ");
  blog(0, "level zero");
  blog(700, "level seven hundred");
  blog(1000, "level one thousand");
  blog(400, "disk %d", 4);
  std::string huge(5000, 'x');
  blog(300, "%s", huge.c_str());
  bfree(bmalloc(0));  // libobs's own line, through the same handler

  HostLines lines;
  base_set_log_handler(&HostHandler, &lines);
  blog(600, "to the host");
  bfree(bmalloc(0));
  base_set_log_handler(nullptr, nullptr);
  blog(600, "after clearing");
  if (lines.count != 2 || lines.libobs_lines != 1) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "util") return CheckUtil();
  if (mode == "log") return CheckLog();
  std::fprintf(stderr, "usage: %s util|log\n", argv[0]);
  return 64;
}
