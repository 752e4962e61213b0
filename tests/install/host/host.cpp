// A host built only against the installed package, the way an application
// uses the library: the umbrella header, libobs's util headers and nothing
// else from the source tree.
//   host util  every re-exported libobs util function resolves
//   host log   the log handler as hosts and libobs see it; the driver checks
//              standard output, standard error and the debugger output
//   host upload ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR
//              an upload with progress, stopped from a second thread and
//              resumed from its checkpoint, read back with a download
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <orvmediaupload/OrvMediaUpload.h>
#include <util/base.h>
#include <util/bmem.h>
#include <util/config-file.h>
#include <util/dstr.h>
#include <util/lexer.h>
#include <util/platform.h>
#include <util/text-lookup.h>
#ifndef _WIN32
// libobs 29's Windows variant of this header uses MSVC intrinsics, so mingw
// C++ hosts cannot include it; its functions are there in the DLL all the same.
#include <util/threading.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace {

#ifndef _WIN32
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
#endif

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

bool Check(bool ok, const char* what) {
  std::printf("%s: %s\n", what, ok ? "ok" : "FAILED");
  return ok;
}

// Reports as they arrive; a second thread stops the task after the second.
struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  OrvUploadPrgInfo last;
};

int CheckUpload(char** argv) {
  constexpr int64_t kPart = 102400;
  constexpr int kParts = 10;
  const std::string work = argv[7];
  const std::string file = work + "/clip.mp4";
  std::string bytes(kPart * kParts, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::ofstream(file, std::ios::binary) << bytes;

  OrvUploadConfig config;
  config.endpoint = argv[2];
  config.accessKeyId = argv[3];
  config.accessKeySecret = argv[4];
  config.securityToken = argv[5];
  config.bucket = argv[6];
  config.objectKey = "media/cpp-clip.mp4";
  config.filePath = file;
  config.checkpointDir = work + "/checkpoints";
  config.partSize = kPart;
  config.threadNum = 1;
  config.limitSpeed = 100;  // KiB/s: about one part a second

  StartOssSDK();
  bool ok = true;
  {
    OrvOssSDKUpload upload;
    Reports reports;
    OrvMediaUploadProgress progress;
    progress.userData = &reports;
    progress.handler = [](const OrvUploadPrgInfo& info, void* user) {
      auto* r = static_cast<Reports*>(user);
      std::lock_guard<std::mutex> lock(r->mutex);
      ++r->count;
      r->last = info;
      r->arrived.notify_all();
    };
    upload.setProgressHander(progress);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      std::unique_lock<std::mutex> lock(reports.mutex);
      if (reports.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return reports.count >= 2; })) {
        lock.unlock();
        stopped = upload.stopUpload() == 0;
      }
    });
    const int32_t first = upload.startUpload(config);
    stopper.join();
    ok &= Check(stopped && first == ORV_RESULT_STOPPED, "stop from a second thread");
    ok &= Check(reports.last.transferredSize > 0 && reports.last.transferredSize < kPart * kParts,
                "stopped part-way");

    config.limitSpeed = 0;
    std::string code, message;
    const int32_t second = upload.startUpload(config);
    upload.getUploadErrorInfo(code, message);
    ok &= Check(second == ORV_RESULT_OK, "resume from the checkpoint");
    ok &= Check(reports.last.transferredSize == kPart * kParts && reports.last.totalSize == kPart * kParts,
                "final report at the full size");

    OrvOssSDKDownload download;
    config.downloadFilePath = work + "/downloaded.mp4";
    ok &= Check(download.startDownload(config) == ORV_RESULT_OK, "download");
    std::ifstream in(config.downloadFilePath, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok &= Check(back == bytes, "downloaded bytes match");
  }
  StopOssSDK();
  if (ok) std::printf("all checks held\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
#ifndef _WIN32
  if (mode == "util") return CheckUtil();
#endif
  if (mode == "log") return CheckLog();
  if (mode == "upload" && argc == 8) return CheckUpload(argv);
  std::fprintf(stderr, "usage: %s util|log|upload ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR\n",
               argv[0]);
  return 64;
}
