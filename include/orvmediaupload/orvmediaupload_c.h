/* Plain C interface to the transfer tasks, for hosts built with another
 * compiler than the library or written in another language (C, C#, Python,
 * Rust...). It is a thin layer over the C++ task classes in the same library
 * and follows their rules; the C++ interface stays available beside it.
 *
 * Portability: C89 or later, or C++. Only fixed-width integers, UTF-8
 * `const char*` strings, pointers and named callback types cross; no
 * struct has padding between its fields, so every compiler agrees on where
 * each lies (a record may end in padding, which its struct_size covers). Every
 * function uses the C calling convention, spelled out as __cdecl on Windows.
 *
 * Errors: every function returns one of the ORV_* codes below (or a value
 * the function documents); nothing throws across this interface. A call that
 * runs out of memory returns ORV_OUT_OF_MEMORY and leaves its task usable.
 *
 * Threads, as for the C++ tasks:
 *  - orv_task_start runs on a thread of the host's own and blocks until the
 *    transfer has ended; one start at a time per task (a second one returns
 *    ORV_BUSY);
 *  - orv_task_stop, orv_task_reset and orv_task_set_traffic_limit may be
 *    called from any other thread while a start runs;
 *  - orv_task_set_progress and orv_task_destroy only while no start runs on
 *    the task; both return ORV_BUSY and change nothing when they see one.
 *    That check is a courtesy, not a lock: a host that destroys a task from
 *    one thread while starting it on another has a use-after-free.
 *  - the progress callback runs on a transfer thread of the library (SDK
 *    tasks) or on the start's thread (tool upload), one call at a time per
 *    task. It must not destroy the task or call orv_task_set_progress.
 */
#ifndef ORVMEDIAUPLOAD_ORVMEDIAUPLOAD_C_H
#define ORVMEDIAUPLOAD_ORVMEDIAUPLOAD_C_H

#include <stddef.h>
#include <stdint.h>

#include "orvmediaupload/OrvExport.h"

#if defined(_WIN32)
#define ORV_CALL __cdecl
#else
#define ORV_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 0 and the negative codes down to -6 are the transfer
 * results shared with the C++ tasks; the rest come from this interface. */
#define ORV_OK 0
#define ORV_INVALID_CONFIG (-1)       /* a required configuration field is empty */
#define ORV_FAILED (-4)               /* the transfer failed; see the error code and message */
#define ORV_CREDENTIALS_REJECTED (-5) /* the service refused the key or the token */
#define ORV_STOPPED (-6)              /* orv_task_stop ended the transfer */
#define ORV_INVALID_ARGUMENT (-20)    /* a null handle or pointer, or a too small struct_size */
#define ORV_OUT_OF_MEMORY (-21)       /* nothing changed; the call may be tried again */
#define ORV_BUSY (-22)                /* a start runs on this task */
#define ORV_BUFFER_TOO_SMALL (-23)    /* the text did not fit; *needed says how much does */
#define ORV_INTERNAL_ERROR (-24)      /* a system resource (a lock) failed */

/* An opaque task: an upload, log upload, download, tool upload or live upload. */
typedef struct orv_task orv_task;

/* One progress report, valid only during the callback. struct_size is the
 * size of the record the library filled; fields past it do not exist. */
typedef struct orv_progress {
  uint32_t struct_size;
  uint32_t progress_ppm; /* fraction done, in millionths: 0 .. 1000000 */
  int64_t transferred_bytes;
  int64_t total_bytes;
  int64_t remaining_seconds; /* estimate; 0 when there is none and at the end */
  int64_t speed_bytes_per_second;
} orv_progress;

typedef void(ORV_CALL* orv_progress_fn)(const orv_progress* progress, void* user);

/* One transfer job. Set struct_size to sizeof(orv_config) and every field
 * you do not use to 0 or NULL (memset the record first), so that a host
 * built against this header keeps working with later versions, which only
 * append fields. The library reads the fields that lie within struct_size
 * and takes the ones past it as unset, so a record of an older header still
 * works; one smaller than the first version's (ORV_CONFIG_SIZE_V1) is
 * refused with ORV_INVALID_ARGUMENT, and bytes past the fields this version
 * knows are ignored.
 *
 * Strings are UTF-8 and NULL counts as empty; the start copies them, so the
 * host may free them as soon as orv_task_start has begun.
 * Required: access_key_id, access_key_secret, endpoint, bucket, object_key,
 * and file_path (uploads) or checkpoint_dir and download_file_path
 * (downloads); security_token for uploads and tool uploads, optional for log
 * uploads and downloads. */
typedef struct orv_config {
  uint32_t struct_size;
  int32_t thread_num;      /* parallel parts; 0: 3 */
  int64_t limit_speed_kib; /* KiB/s per connection; 0 or negative: unlimited */
  int64_t part_size;       /* bytes; 0: 8 MiB */
  const char* access_key_id;
  const char* access_key_secret;
  const char* security_token;
  const char* endpoint; /* "https://oss-cn-hangzhou.aliyuncs.com"; no scheme means https */
  const char* bucket;
  const char* object_key;
  const char* file_path;          /* the local file to upload */
  const char* checkpoint_dir;     /* where resumable transfers keep their checkpoints */
  const char* download_file_path; /* the local file a download creates */
  const char* sts_region;
  /* Appended in 1.1: a PEM file of CA certificates trusted beside the
   * system's certificate store for this job's TLS connections (a company's
   * TLS-inspecting proxy, a private service). A file that cannot be read or
   * holds no valid certificate fails the start with ORV_FAILED and sends
   * nothing. NULL or "": the ORV_CA_FILE environment variable, if set. */
  const char* ca_file;
} orv_config;

/* The size of the record of version 1.0, which ended with sts_region. */
#define ORV_CONFIG_SIZE_V1 (offsetof(orv_config, sts_region) + sizeof(const char*))

/* The library's version: "1.1.0", and (major << 16) | (minor << 8) | patch. */
ORV_API const char* ORV_CALL orv_version(void);
ORV_API uint32_t ORV_CALL orv_version_number(void);

/* A static English text for a result code, never NULL. */
ORV_API const char* ORV_CALL orv_result_text(int32_t result);

/* Once before the first task is started and once after the last one has
 * ended, from one thread. A repeated start without a stop is harmless. */
ORV_API int32_t ORV_CALL orv_library_start(void);
ORV_API int32_t ORV_CALL orv_library_stop(void);

/* Each sets *task to a new task, or to NULL with the error returned. */
ORV_API int32_t ORV_CALL orv_upload_create(orv_task** task);
/* An upload for log files: no speed limit, security token optional. */
ORV_API int32_t ORV_CALL orv_log_upload_create(orv_task** task);
ORV_API int32_t ORV_CALL orv_download_create(orv_task** task);
/* An upload through the vendor's command-line tool, which must lie beside
 * the host executable (ossutil64 / ossutil32, .exe on Windows). */
ORV_API int32_t ORV_CALL orv_tool_upload_create(orv_task** task);

/* An upload of a recording while it is being written (see the live calls
 * below). orv_task_start on it begins on file_path, which may still be
 * growing, sends each part once the file has grown past it, and returns
 * once orv_live_upload_finish has been called and the object is complete
 * (ORV_OK), or ORV_STOPPED after orv_task_stop or orv_live_upload_abandon,
 * or a failure. A stopped or failed live upload keeps its checkpoint in
 * checkpoint_dir; the next start with the same file, object and folder
 * continues it, on the file still growing or, after finish, on the finished
 * one (the first start after a crash of the host too). A file that gets
 * shorter or is replaced while it grows fails the upload (error code
 * "ClientError:100007") and the next start begins afresh. */
ORV_API int32_t ORV_CALL orv_live_upload_create(orv_task** task);

/* Frees the task; NULL is allowed. ORV_BUSY, with the task kept, while a
 * start runs on it. */
ORV_API int32_t ORV_CALL orv_task_destroy(orv_task* task);

/* Replaces the progress callback; a NULL callback silences reports. */
ORV_API int32_t ORV_CALL orv_task_set_progress(orv_task* task, orv_progress_fn callback, void* user);

/* Runs the transfer and blocks until it has ended. Returns ORV_OK,
 * ORV_INVALID_CONFIG, ORV_FAILED, ORV_CREDENTIALS_REJECTED or ORV_STOPPED
 * (the tool upload reports every failure of the tool as ORV_INVALID_CONFIG;
 * its error code tells what failed), or an error of this interface.
 * A stopped upload or download resumes from its checkpoint when started
 * again with the same file, object and checkpoint_dir. */
ORV_API int32_t ORV_CALL orv_task_start(orv_task* task, const orv_config* config);

/* Ends a running transfer soon; the start then returns ORV_STOPPED. A stop
 * while no start runs is kept and makes the next start return ORV_STOPPED
 * at once, unless orv_task_reset clears it first. */
ORV_API int32_t ORV_CALL orv_task_stop(orv_task* task);
ORV_API int32_t ORV_CALL orv_task_reset(orv_task* task);

/* KiB/s per connection, 0 for unlimited. Slows a running upload or download
 * at once; the next start takes limit_speed_kib from its configuration
 * instead. No effect on a running tool upload. */
ORV_API int32_t ORV_CALL orv_task_set_traffic_limit(orv_task* task, uint64_t limit_kib);

/* A live upload only (ORV_INVALID_ARGUMENT for any other task); from any
 * thread, at any time.
 * finish: the recording is complete and no byte of the file will change.
 * The running start reads back every part it sent, sends again the parts
 * that changed (a container's sizes and index, written at its end) and the
 * rest, and completes the object. Said before a start, that start treats
 * the file as finished from its beginning; it holds until a start has
 * completed the object or the upload was abandoned.
 * abandon: gives the upload up. The running start (or, when none runs, the
 * next one) aborts the multipart upload, removes the checkpoint and returns
 * ORV_STOPPED with the error code "ClientError:100009". orv_task_reset
 * clears an abandon that no start has acted on. */
ORV_API int32_t ORV_CALL orv_live_upload_finish(orv_task* task);
ORV_API int32_t ORV_CALL orv_live_upload_abandon(orv_task* task);

/* The error code text and message of the task's last failure, both empty
 * after a success. Call them after the start has returned. Each writes the
 * text with its terminating NUL into buffer and sets *needed (if not NULL)
 * to the bytes that takes. A buffer too small gets an empty string (when
 * size > 0) and ORV_BUFFER_TOO_SMALL; buffer may be NULL when size is 0. */
ORV_API int32_t ORV_CALL orv_task_error_code(orv_task* task, char* buffer, uint32_t size, uint32_t* needed);
ORV_API int32_t ORV_CALL orv_task_error_message(orv_task* task, char* buffer, uint32_t size,
                                                uint32_t* needed);

#ifdef __cplusplus
}
#endif

#endif /* ORVMEDIAUPLOAD_ORVMEDIAUPLOAD_C_H */
