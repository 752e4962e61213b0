/* A host that loads the DLL per job, as plugin hosts and job runners do:
 * ROUNDS times LoadLibrary, one upload through the C interface, the
 * library's stop, FreeLibrary. After each round the DLL must be gone from
 * the process and must have given back every block it took from the C
 * runtime's heap during the round: the host routes the DLL's imports of
 * malloc, calloc, realloc and free through a ledger of its own. Each round
 * also prints the process's commit charge (its private bytes), which adds
 * what the ledger cannot see (the system's own allocations).
 *
 * Then one load serves ROUNDS uploads in parts on three threads, as a host
 * that keeps the DLL does: what the DLL holds between them must not grow
 * with the threads that come and go.
 *
 *   unload_host ROUNDS ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET FILE
 *
 * Prints "round N mapped 0|1 kept BLOCKS BYTES private BYTES" per round,
 * then "upload N kept BLOCKS BYTES" per upload of the one load, and exits 0
 * when every upload succeeded and the DLL was unmapped after each round. */
#include <orvmediaupload/orvmediaupload_c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
/* After windows.h, which it needs. */
#include <psapi.h>

typedef int32_t(ORV_CALL* library_fn)(void);
typedef int32_t(ORV_CALL* create_fn)(orv_task**);
typedef int32_t(ORV_CALL* start_fn)(orv_task*, const orv_config*);
typedef int32_t(ORV_CALL* destroy_fn)(orv_task*);

/* The blocks the DLL holds: an open-addressing table keyed by address, in
 * which a released block leaves a marker so that later probes go on past it.
 * Emptied every round; far larger than the few thousand blocks a round holds. */
#define LEDGER_SLOTS (1 << 17)
#define RELEASED ((void*)1)
static struct {
  void* block;
  size_t size;
} ledger[LEDGER_SLOTS];
static size_t ledger_blocks, ledger_bytes;
static CRITICAL_SECTION ledger_lock;

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);

static size_t slot_of(void* block) { return ((size_t)block >> 3) * 2654435761u % LEDGER_SLOTS; }

static void ledger_add(void* block, size_t size) {
  size_t slot;
  if (block == NULL) return;
  EnterCriticalSection(&ledger_lock);
  slot = slot_of(block);
  while (ledger[slot].block != NULL && ledger[slot].block != RELEASED) slot = (slot + 1) % LEDGER_SLOTS;
  ledger[slot].block = block;
  ledger[slot].size = size;
  ++ledger_blocks;
  ledger_bytes += size;
  LeaveCriticalSection(&ledger_lock);
}

/* Blocks taken before the routing (while the DLL initialised) are not in
 * the ledger; their release is not counted either. */
static void ledger_remove(void* block) {
  size_t slot;
  if (block == NULL) return;
  EnterCriticalSection(&ledger_lock);
  for (slot = slot_of(block); ledger[slot].block != NULL; slot = (slot + 1) % LEDGER_SLOTS) {
    if (ledger[slot].block == block) {
      --ledger_blocks;
      ledger_bytes -= ledger[slot].size;
      ledger[slot].block = RELEASED;
      break;
    }
  }
  LeaveCriticalSection(&ledger_lock);
}

static void* ledger_malloc(size_t size) {
  void* block = real_malloc(size);
  ledger_add(block, size);
  return block;
}
static void* ledger_calloc(size_t count, size_t size) {
  void* block = real_calloc(count, size);
  ledger_add(block, count * size);
  return block;
}
static void* ledger_realloc(void* old, size_t size) {
  void* block = real_realloc(old, size);
  if (block != NULL || size == 0) ledger_remove(old);
  ledger_add(block, size);
  return block;
}
static void ledger_free(void* block) {
  ledger_remove(block);
  real_free(block);
}

/* Points the module's import of msvcrt.dll!name at replacement; returns the
 * function it pointed at, or NULL. */
static void* route_import(HMODULE module, const char* name, void* replacement) {
  unsigned char* base = (unsigned char*)module;
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  IMAGE_IMPORT_DESCRIPTOR* entry =
      (IMAGE_IMPORT_DESCRIPTOR*)(base + nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress);
  for (; entry->Name != 0; ++entry) {
    IMAGE_THUNK_DATA* names;
    IMAGE_THUNK_DATA* slots;
    if (_stricmp((const char*)base + entry->Name, "msvcrt.dll") != 0) continue;
    names = (IMAGE_THUNK_DATA*)(base + entry->OriginalFirstThunk);
    slots = (IMAGE_THUNK_DATA*)(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      DWORD old;
      void* previous;
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      if (strcmp((const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name, name) != 0) continue;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return NULL;
      previous = (void*)slots->u1.Function;
      slots->u1.Function = (ULONG_PTR)replacement;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return previous;
    }
  }
  return NULL;
}

static FARPROC must_find(HMODULE dll, const char* name) {
  FARPROC found = GetProcAddress(dll, name);
  if (found == NULL) {
    printf("FAILED: %s not exported\n", name);
    exit(1);
  }
  return found;
}

/* The commit charge: the process's private memory. (PagefileUsage is the
 * same figure as PrivateUsage, and the one wine fills in.) */
static unsigned long long private_bytes(void) {
  PROCESS_MEMORY_COUNTERS counters;
  memset(&counters, 0, sizeof counters);
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return (unsigned long long)counters.PagefileUsage;
}

static int route_heap(HMODULE dll) {
  real_malloc = (void* (*)(size_t))route_import(dll, "malloc", (void*)ledger_malloc);
  real_calloc = (void* (*)(size_t, size_t))route_import(dll, "calloc", (void*)ledger_calloc);
  real_realloc = (void* (*)(void*, size_t))route_import(dll, "realloc", (void*)ledger_realloc);
  real_free = (void (*)(void*))route_import(dll, "free", (void*)ledger_free);
  if (real_malloc && real_calloc && real_realloc && real_free) return 1;
  printf("FAILED: the DLL does not import malloc, calloc, realloc and free from msvcrt.dll\n");
  return 0;
}

static int upload(HMODULE dll, const orv_config* config) {
  orv_task* task = NULL;
  int32_t rc = ((create_fn)must_find(dll, "orv_upload_create"))(&task);
  if (rc == ORV_OK) rc = ((start_fn)must_find(dll, "orv_task_start"))(task, config);
  if (task != NULL) ((destroy_fn)must_find(dll, "orv_task_destroy"))(task);
  if (rc != ORV_OK) printf("FAILED: upload of %s: %d\n", config->object_key, (int)rc);
  return rc == ORV_OK;
}

int main(int argc, char** argv) {
  int rounds, round, failures = 0;
  char key[64];
  orv_config config;
  HMODULE dll;
  if (argc != 8 || (rounds = atoi(argv[1])) <= 0) {
    fprintf(stderr, "usage: unload_host ROUNDS ENDPOINT KEY_ID KEY_SECRET TOKEN BUCKET FILE\n");
    return 2;
  }
  InitializeCriticalSection(&ledger_lock);
  memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  config.endpoint = argv[2];
  config.access_key_id = argv[3];
  config.access_key_secret = argv[4];
  config.security_token = argv[5];
  config.bucket = argv[6];
  config.file_path = argv[7];
  config.object_key = key;
  for (round = 1; round <= rounds; ++round) {
    dll = LoadLibraryW(L"OrvMediaUpload.dll");
    if (dll == NULL || !route_heap(dll)) {
      printf("FAILED: round %d: LoadLibrary: error %lu\n", round, GetLastError());
      return 1;
    }
    snprintf(key, sizeof key, "rounds/%d.bin", round);
    if (((library_fn)must_find(dll, "orv_library_start"))() != ORV_OK || !upload(dll, &config)) ++failures;
    ((library_fn)must_find(dll, "orv_library_stop"))();
    FreeLibrary(dll);
    printf("round %d mapped %d kept %lu %lu private %llu\n", round, GetModuleHandleW(L"OrvMediaUpload.dll") != NULL,
           (unsigned long)ledger_blocks, (unsigned long)ledger_bytes, private_bytes());
    fflush(stdout);
    if (GetModuleHandleW(L"OrvMediaUpload.dll") != NULL) ++failures;
    memset(ledger, 0, sizeof ledger);
    ledger_blocks = ledger_bytes = 0;
  }

  dll = LoadLibraryW(L"OrvMediaUpload.dll");
  if (dll == NULL || !route_heap(dll)) return 1;
  config.part_size = 100 * 1024;
  config.thread_num = 3;
  if (((library_fn)must_find(dll, "orv_library_start"))() != ORV_OK) ++failures;
  for (round = 1; round <= rounds; ++round) {
    snprintf(key, sizeof key, "one-load/%d.bin", round);
    if (!upload(dll, &config)) ++failures;
    printf("upload %d kept %lu %lu\n", round, (unsigned long)ledger_blocks, (unsigned long)ledger_bytes);
  }
  ((library_fn)must_find(dll, "orv_library_stop"))();
  FreeLibrary(dll);
  return failures == 0 ? 0 : 1;
}
