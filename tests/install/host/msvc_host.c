/* A C host as an MSVC-built application uses the DLL: compiled by clang-cl
 * in MSVC mode and linked by lld-link against OrvMediaUpload.lib alone. No
 * Windows SDK or C runtime is at hand here, so it declares the few kernel32
 * calls it makes and brings its own memset.
 *
 *   msvc_host ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET FILE DOWNLOAD_FILE CHECKPOINT_DIR
 *
 * Uploads FILE and downloads the object to DOWNLOAD_FILE (the driver
 * compares the two); prints "all checks held" and exits 0 when both worked.
 * Arguments are split at blanks, with double quotes around one that holds
 * blanks. */
#include <orvmediaupload/orvmediaupload_c.h>

typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)
#define MAX_ARGS 10

void* memset(void* target, int value, size_t size) {
  unsigned char* bytes = (unsigned char*)target;
  while (size-- > 0) *bytes++ = (unsigned char)value;
  return target;
}

static void say(const char* text) {
  unsigned long written = 0;
  unsigned long size = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, size, &written, 0);
}

static int split_arguments(char* line, char** args) {
  int count = 0;
  while (*line != '\0' && count < MAX_ARGS) {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '\0') break;
    if (*line == '"') {
      args[count++] = ++line;
      while (*line != '\0' && *line != '"') ++line;
    } else {
      args[count++] = line;
      while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
    }
    if (*line != '\0') *line++ = '\0';
  }
  return count;
}

static int step(const char* what, int32_t result) {
  say(result == ORV_OK ? "ok: " : "FAILED: ");
  say(what);
  say(result == ORV_OK ? "\n" : ": ");
  if (result != ORV_OK) {
    say(orv_result_text(result));
    say("\n");
  }
  return result == ORV_OK;
}

void __cdecl host_main(void) {
  char* args[MAX_ARGS];
  orv_config config;
  orv_task* upload = 0;
  orv_task* download = 0;
  int held = 1;
  if (split_arguments(GetCommandLineA(), args) != 9) {
    say("usage: msvc_host ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET FILE DOWNLOAD_FILE CHECKPOINT_DIR\n");
    ExitProcess(2);
  }
  memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  config.endpoint = args[1];
  config.access_key_id = args[2];
  config.access_key_secret = args[3];
  config.security_token = args[4];
  config.bucket = args[5];
  config.object_key = "msvc/clip.mp4";
  config.file_path = args[6];
  config.checkpoint_dir = args[8];
  config.download_file_path = args[7];
  held &= step("library start", orv_library_start());
  held &= step("create tasks", orv_upload_create(&upload) == ORV_OK ? orv_download_create(&download) : ORV_FAILED);
  if (held) {
    held &= step("upload", orv_task_start(upload, &config));
    held &= step("download", orv_task_start(download, &config));
  }
  orv_task_destroy(upload);
  orv_task_destroy(download);
  held &= step("library stop", orv_library_stop());
  say(held ? "all checks held\n" : "some checks failed\n");
  ExitProcess(held ? 0 : 1);
}
