/* A host written in plain C against the installed package: an upload with
 * progress, stopped from a second thread and resumed from its checkpoint, a
 * download of the object, and the error text of a refused key.
 *
 *   c_host ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR
 *
 * then a log upload, a live upload of the finished file, and an upload
 * through the command-line tool, which must
 * lie beside this program (ossutil64 or ossutil32).
 *
 * Prints one line per step and exits 0 only if every check held. Threads and
 * locks come from the small wrapper below: POSIX threads, or the Win32 API
 * for the Windows build. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* pthreads and nanosleep under -std=c99 */
#endif
#include <orvmediaupload/orvmediaupload_c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_checks.h"

#if defined(_WIN32)
#include <windows.h>
typedef HANDLE host_thread;
typedef CRITICAL_SECTION host_mutex;
/* Gives 1 on success and 0 on failure, like the POSIX variant below, so main needs no platform
   case of its own. */
static int host_thread_start(host_thread* t, DWORD(WINAPI* fn)(void*), void* arg) {
  *t = CreateThread(NULL, 0, fn, arg, 0, NULL);
  return *t != NULL;
}
/* The handle stays open after the thread has ended, so it is closed here, once the wait is over. */
static void host_thread_join(host_thread t) {
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}
/* Expands to the whole function head, including the parameter name arg that the body relies on.
   HOST_THREAD_RETURN supplies the matching return value. */
#define HOST_THREAD_FN(name) DWORD WINAPI name(void* arg)
#define HOST_THREAD_RETURN return 0
static void host_mutex_init(host_mutex* m) { InitializeCriticalSection(m); }
static void host_mutex_lock(host_mutex* m) { EnterCriticalSection(m); }
static void host_mutex_unlock(host_mutex* m) { LeaveCriticalSection(m); }
static void host_sleep_ms(unsigned ms) { Sleep(ms); }
#else
#include <pthread.h>
#include <time.h>
typedef pthread_t host_thread;
typedef pthread_mutex_t host_mutex;
/* pthread_create returns 0 on success, hence the comparison that turns it into a truth value. */
static int host_thread_start(host_thread* t, void* (*fn)(void*), void* arg) {
  return pthread_create(t, NULL, fn, arg) == 0;
}
static void host_thread_join(host_thread t) { pthread_join(t, NULL); }
#define HOST_THREAD_FN(name) void* name(void* arg)
#define HOST_THREAD_RETURN return NULL
static void host_mutex_init(host_mutex* m) { pthread_mutex_init(m, NULL); }
static void host_mutex_lock(host_mutex* m) { pthread_mutex_lock(m); }
static void host_mutex_unlock(host_mutex* m) { pthread_mutex_unlock(m); }
/* Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
   ns, 10 ms becomes 0 s and 10000000 ns. */
static void host_sleep_ms(unsigned ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}
#endif

#define PART_SIZE 102400
#define PARTS 10

/* What the progress callback saw, read by the stopping thread. */
typedef struct {
  /* Guards the three fields below while a start runs. main reads them without it, after the start
     has returned. */
  host_mutex lock;
  int reports;
  int64_t last_bytes;
  uint32_t last_ppm;
} progress_log;

/* Copies the numbers out under the lock and keeps no pointer to the record. */
static void ORV_CALL on_progress(const orv_progress* p, void* user) {
  progress_log* log = (progress_log*)user;
  host_mutex_lock(&log->lock);
  ++log->reports;
  log->last_bytes = p->transferred_bytes;
  log->last_ppm = p->progress_ppm;
  host_mutex_unlock(&log->lock);
}

typedef struct {
  orv_task* task;
  progress_log* log;
  /* Written by the stopping thread and read by main after the join, so it needs no lock. */
  int stopped;
} stopper;

/* Waits (at most ten seconds) for the second report, then stops the upload. */
static HOST_THREAD_FN(stop_after_two_reports) {
  stopper* s = (stopper*)arg;
  int waited;
  for (waited = 0; waited < 10000; waited += 10) {
    int reports;
    host_mutex_lock(&s->log->lock);
    reports = s->log->reports;
    /* Released before the sleep, so the progress callback never waits for a whole polling
       interval. */
    host_mutex_unlock(&s->log->lock);
    if (reports >= 2) break;
    host_sleep_ms(10);
  }
  /* Reached after the time limit too, so the upload is told to stop even when two reports never
     came. */
  s->stopped = orv_task_stop(s->task) == ORV_OK;
  HOST_THREAD_RETURN;
}

int main(int argc, char** argv) {
  char file_path[1024], checkpoints[1024], download_path[1024];
  unsigned char* bytes;
  orv_config config;
  orv_task* upload = NULL;
  orv_task* download = NULL;
  orv_task* other = NULL;
  progress_log log;
  stopper stop;
  host_thread thread;
  int32_t rc;
  char* code;
  char* message;

  if (argc != 7) {
    fprintf(stderr, "usage: c_host ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET WORK_DIR\n");
    return 2;
  }
  snprintf(file_path, sizeof file_path, "%s/clip.mp4", argv[6]);
  snprintf(checkpoints, sizeof checkpoints, "%s/checkpoints", argv[6]);
  snprintf(download_path, sizeof download_path, "%s/downloaded.mp4", argv[6]);
  bytes = (unsigned char*)malloc(PART_SIZE * PARTS);
  /* The buffer is kept until the end of the run, as the download is compared with it. Exit code 2
     means the run could not be set up, 1 that a check failed. */
  if (bytes == NULL || !write_pattern_file(file_path, bytes, PART_SIZE * PARTS, 12345u)) {
    fprintf(stderr, "cannot write %s\n", file_path);
    return 2;
  }

  printf("library %s (0x%06x)\n", orv_version(), (unsigned)orv_version_number());
  check(orv_library_start() == ORV_OK, "library start");

  /* Fields not set below stay null or 0. struct_size comes after the memset, which would otherwise
     wipe it. */
  memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  config.endpoint = argv[1];
  config.access_key_id = argv[2];
  config.access_key_secret = argv[3];
  config.security_token = argv[4];
  config.bucket = argv[5];
  config.object_key = "media/clip.mp4";
  config.file_path = file_path;
  config.checkpoint_dir = checkpoints;
  config.part_size = PART_SIZE;
  config.thread_num = 1;
  config.limit_speed_kib = 100; /* about one part a second */

  /* Zeroed before the lock is set up: a memset afterwards would destroy the initialised mutex. */
  memset(&log, 0, sizeof log);
  host_mutex_init(&log.lock);
  check(orv_upload_create(&upload) == ORV_OK, "create upload");
  check(orv_task_set_progress(upload, on_progress, &log) == ORV_OK, "set progress");

  stop.task = upload;
  stop.log = &log;
  stop.stopped = 0;
  /* Started before the upload because orv_task_start blocks main until the upload ends; only
     another thread can stop it. The stopper's fields must be complete by now. */
  if (!host_thread_start(&thread, stop_after_two_reports, &stop)) return 2;
  rc = orv_task_start(upload, &config);
  /* After the join nobody else touches stop and log, so both can be read plainly. */
  host_thread_join(thread);
  printf("first start: %s after %d reports, %lld bytes\n", orv_result_text(rc), log.reports,
         (long long)log.last_bytes);
  check(stop.stopped && rc == ORV_STOPPED, "stop from a second thread");
  /* Strictly between 0 and 10 * 102400 = 1024000 bytes; otherwise the next start would have
     nothing to resume or nothing left to send. */
  check(log.last_bytes > 0 && log.last_bytes < PART_SIZE * PARTS, "stopped part-way");

  config.limit_speed_kib = 0;
  /* Same task, object key, file and checkpoint directory, which is what lets this start go on from
     the first. The stop that ended the first one does not carry over. */
  rc = orv_task_start(upload, &config);
  check(rc == ORV_OK, "resume from the checkpoint");
  /* The callback set before the first start still reports here. 1000000 millionths is 100 percent. */
  check(log.last_ppm == 1000000 && log.last_bytes == PART_SIZE * PARTS, "final report at 100%");

  check(orv_download_create(&download) == ORV_OK, "create download");
  /* The record is reused with its object key unchanged, so the download fetches the object just
     uploaded. */
  config.download_file_path = download_path;
  rc = orv_task_start(download, &config);
  check(rc == ORV_OK, "download");
  check(file_equals(download_path, bytes, PART_SIZE * PARTS), "downloaded bytes match");

  config.access_key_id = "NoSuchKeyId";
  /* A key of its own keeps the refused upload away from the object uploaded above. */
  config.object_key = "media/refused.mp4";
  rc = orv_task_start(upload, &config);
  /* Read before this task is started again. The second argument selects the code (1) or the
     message (0); main frees both texts and allows for NULL. */
  code = error_text(upload, 1);
  message = error_text(upload, 0);
  printf("refused key: %s: %s: %s\n", orv_result_text(rc), code ? code : "(none)",
         message ? message : "(none)");
  check(rc == ORV_CREDENTIALS_REJECTED && code != NULL && strcmp(code, "InvalidAccessKeyId") == 0,
        "refused key reported");
  free(code);
  free(message);

  /* Puts the valid key id back for the remaining steps; the secret and token were never changed. */
  config.access_key_id = argv[2];
  config.object_key = "logs/clip.log";
  check(orv_log_upload_create(&other) == ORV_OK, "create log upload");
  rc = orv_task_start(other, &config);
  check(rc == ORV_OK && orv_task_destroy(other) == ORV_OK, "log upload");

  config.object_key = "media/live.mp4";
  check(orv_live_upload_create(&other) == ORV_OK, "create live upload");
  /* The file is complete already. A finish given before the start is remembered, so the start
     uploads what is there and returns. */
  check(orv_live_upload_finish(other) == ORV_OK, "finish said before the start");
  rc = orv_task_start(other, &config);
  check(rc == ORV_OK && orv_task_destroy(other) == ORV_OK, "live upload of a finished recording");

  config.object_key = "media/via-tool.mp4";
  check(orv_tool_upload_create(&other) == ORV_OK, "create tool upload");
  rc = orv_task_start(other, &config);
  /* Fetched before the check below destroys the task that holds the text. */
  code = error_text(other, 1);
  printf("tool upload: %s%s%s\n", orv_result_text(rc), code && *code ? ", error code " : "",
         code ? code : "");
  check(rc == ORV_OK && orv_task_destroy(other) == ORV_OK, "tool upload");
  free(code);

  /* Tasks go before the library stops. */
  check(orv_task_destroy(download) == ORV_OK && orv_task_destroy(upload) == ORV_OK, "destroy");
  check(orv_library_stop() == ORV_OK, "library stop");
  free(bytes);
  printf("%s\n", failures == 0 ? "all checks held" : "some checks failed");
  return failures == 0 ? 0 : 1;
}
