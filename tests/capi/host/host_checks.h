/* What the C hosts of these tests share: a step's verdict, a task's error
 * texts, and a file of known bytes written and read back. Plain C99 and the
 * C runtime only; every function is static inline, so a host uses what it
 * needs. */
#ifndef ORV_TEST_HOST_CHECKS_H
#define ORV_TEST_HOST_CHECKS_H

#include <orvmediaupload/orvmediaupload_c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static inline void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

/* The task's error text of one kind, in a buffer of the size it asks for;
 * the caller frees it. NULL when it cannot be had. */
static inline char* error_text(orv_task* task, int code) {
  uint32_t needed = 0;
  char* text;
  int32_t rc =
      code ? orv_task_error_code(task, NULL, 0, &needed) : orv_task_error_message(task, NULL, 0, &needed);
  if (rc != ORV_BUFFER_TOO_SMALL && rc != ORV_OK) return NULL;
  text = (char*)malloc(needed);
  if (text == NULL) return NULL;
  rc =
      code ? orv_task_error_code(task, text, needed, NULL) : orv_task_error_message(task, text, needed, NULL);
  if (rc != ORV_OK) {
    free(text);
    return NULL;
  }
  return text;
}

/* Fills bytes with a pattern of the seed and writes them to path. */
static inline int write_pattern_file(const char* path, unsigned char* bytes, size_t size, unsigned seed) {
  FILE* f;
  size_t i;
  unsigned state = seed;
  for (i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (unsigned char)(state >> 16);
  }
  f = fopen(path, "wb");
  if (f == NULL) return 0;
  if (fwrite(bytes, 1, size, f) != size) {
    fclose(f);
    return 0;
  }
  return fclose(f) == 0;
}

static inline int file_equals(const char* path, const unsigned char* bytes, size_t size) {
  FILE* f = fopen(path, "rb");
  unsigned char* read_back;
  int same;
  if (f == NULL) return 0;
  read_back = (unsigned char*)malloc(size + 1);
  same = read_back != NULL && fread(read_back, 1, size + 1, f) == size && memcmp(read_back, bytes, size) == 0;
  free(read_back);
  fclose(f);
  return same;
}

#endif /* ORV_TEST_HOST_CHECKS_H */
