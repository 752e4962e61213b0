/* A Windows host of the C interface over https, built only against the
 * installed package (or the release zip): the service's certificate is
 * checked as a Windows application expects, against the Windows certificate
 * store, and with a CA file beside it when one is given.
 *
 *   tls_host transfer ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR [CA_FILE]
 *       an upload stopped from a second thread and resumed from its
 *       checkpoint, then a download stopped and resumed the same way; the
 *       bytes read back must be the file's.
 *   tls_host refused ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR OBJECT_KEY
 *       an upload and a download of OBJECT_KEY must both fail with ORV_FAILED
 *       and leave no downloaded file; prints each error code and message.
 *
 * Prints one line per step and exits 0 only if every check held. */
#include <orvmediaupload/orvmediaupload_c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "../../capi/host/host_checks.h"

#define PART_SIZE 102400
#define PARTS 10

typedef struct {
  CRITICAL_SECTION lock;
  int reports;
} progress_log;

static void ORV_CALL on_progress(const orv_progress* p, void* user) {
  progress_log* log = (progress_log*)user;
  (void)p;
  EnterCriticalSection(&log->lock);
  ++log->reports;
  LeaveCriticalSection(&log->lock);
}

typedef struct {
  orv_task* task;
  progress_log* log;
} stopper;

/* Waits (at most ten seconds) for the second report, then stops the task. */
static DWORD WINAPI stop_after_two_reports(void* arg) {
  stopper* s = (stopper*)arg;
  int waited;
  for (waited = 0; waited < 10000; waited += 10) {
    int reports;
    EnterCriticalSection(&s->log->lock);
    reports = s->log->reports;
    LeaveCriticalSection(&s->log->lock);
    if (reports >= 2) break;
    Sleep(10);
  }
  orv_task_stop(s->task);
  return 0;
}

/* A start stopped at its second report, then started again to the end. */
static void stop_then_resume(orv_task* task, orv_config* config, const char* what) {
  progress_log log;
  stopper stop;
  HANDLE thread;
  int32_t rc;
  char line[128];
  memset(&log, 0, sizeof log);
  InitializeCriticalSection(&log.lock);
  orv_task_set_progress(task, on_progress, &log);
  stop.task = task;
  stop.log = &log;
  config->limit_speed_kib = 200; /* about two parts a second */
  thread = CreateThread(NULL, 0, stop_after_two_reports, &stop, 0, NULL);
  if (thread == NULL) exit(2);
  rc = orv_task_start(task, config);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  snprintf(line, sizeof line, "%s stopped part-way (%s)", what, orv_result_text(rc));
  check(rc == ORV_STOPPED, line);
  orv_task_reset(task);
  config->limit_speed_kib = 0;
  rc = orv_task_start(task, config);
  snprintf(line, sizeof line, "%s resumed to the end (%s)", what, orv_result_text(rc));
  check(rc == ORV_OK, line);
  orv_task_set_progress(task, NULL, NULL);
  DeleteCriticalSection(&log.lock);
}

static void print_error(orv_task* task, const char* what, int32_t rc) {
  char* code = error_text(task, 1);
  char* message = error_text(task, 0);
  printf("%s: %s: %s: %s\n", what, orv_result_text(rc), code ? code : "(none)", message ? message : "(none)");
  free(code);
  free(message);
}

static int file_exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

int main(int argc, char** argv) {
  char file_path[1024], checkpoints[1024], download_path[1024];
  unsigned char* bytes;
  orv_config config;
  orv_task* upload = NULL;
  orv_task* download = NULL;
  int transfer;
  int32_t rc;

  transfer = argc >= 8 && strcmp(argv[1], "transfer") == 0 && argc <= 9;
  if (!transfer && !(argc == 9 && strcmp(argv[1], "refused") == 0)) {
    fprintf(stderr,
            "usage: tls_host transfer ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR [CA_FILE]\n"
            "       tls_host refused ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR OBJECT_KEY\n");
    return 2;
  }
  snprintf(file_path, sizeof file_path, "%s\\clip.mp4", argv[7]);
  snprintf(checkpoints, sizeof checkpoints, "%s\\checkpoints", argv[7]);
  snprintf(download_path, sizeof download_path, "%s\\downloaded.mp4", argv[7]);
  bytes = (unsigned char*)malloc(PART_SIZE * PARTS);
  if (bytes == NULL || !write_pattern_file(file_path, bytes, PART_SIZE * PARTS, 2024u)) {
    fprintf(stderr, "cannot write %s\n", file_path);
    return 2;
  }

  check(orv_library_start() == ORV_OK, "library start");
  memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  config.endpoint = argv[2];
  config.access_key_id = argv[3];
  config.access_key_secret = argv[4];
  config.security_token = argv[5];
  config.bucket = argv[6];
  config.file_path = file_path;
  config.checkpoint_dir = checkpoints;
  config.download_file_path = download_path;
  config.part_size = PART_SIZE;
  config.thread_num = 1;
  check(orv_upload_create(&upload) == ORV_OK && orv_download_create(&download) == ORV_OK, "create tasks");

  if (transfer) {
    config.object_key = "media/over-https.mp4";
    if (argc == 9) config.ca_file = argv[8];
    stop_then_resume(upload, &config, "upload");
    stop_then_resume(download, &config, "download");
    check(file_equals(download_path, bytes, PART_SIZE * PARTS), "downloaded bytes match");
  } else {
    config.object_key = argv[8];
    rc = orv_task_start(upload, &config);
    print_error(upload, "upload", rc);
    check(rc == ORV_FAILED, "upload refused");
    rc = orv_task_start(download, &config);
    print_error(download, "download", rc);
    check(rc == ORV_FAILED, "download refused");
    check(!file_exists(download_path), "no downloaded file");
  }

  check(orv_task_destroy(download) == ORV_OK && orv_task_destroy(upload) == ORV_OK, "destroy");
  check(orv_library_stop() == ORV_OK, "library stop");
  free(bytes);
  printf("%s\n", failures == 0 ? "all checks held" : "some checks failed");
  return failures == 0 ? 0 : 1;
}
