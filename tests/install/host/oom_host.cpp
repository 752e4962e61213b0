// A mingw C++ host, built with the toolchain's shared runtime (the default,
// libstdc++-6.dll and libgcc beside it), that runs the DLL out of memory and
// catches the std::bad_alloc the DLL throws, as the library's contract
// promises for out-of-memory.
//
// The host's allocator stands in for a full heap: the DLL's calls of the C
// runtime's malloc are routed, through the DLL's import table, to a function
// of the host that fails on a chosen call. Each record copy that the DLL
// makes (the exported OrvUploadConfig copy constructor) is run with its
// first, second... allocation failing, until one copy needs no more; every
// failed one must reach the host's catch, and the record copies whole
// afterwards.
//
//   oom_host      prints "caught N out-of-memory exceptions from the DLL"
#include <orvmediaupload/OrvUploadConfig.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using MallocFunction = void* (*)(size_t);

MallocFunction g_realMalloc = nullptr;
long g_failIn = 0;  // > 0: the call that many calls from now fails

void* FailingMalloc(size_t size) {
  if (g_failIn > 0 && --g_failIn == 0) return nullptr;
  return g_realMalloc(size);
}

// Points the module's import of module!name at replacement; returns what it
// pointed at, or null when the module does not import it.
void* RouteImport(HMODULE module, const char* importedModule, const char* name, void* replacement) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name != 0;
       ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), importedModule) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return nullptr;
      void* previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return previous;
    }
  }
  return nullptr;
}

OrvUploadConfig LongRecord() {
  // Texts longer than any short-string buffer, so every copy allocates.
  OrvUploadConfig config;
  config.accessKeyId = std::string(64, 'k');
  config.accessKeySecret = std::string(64, 's');
  config.securityToken = std::string(512, 't');
  config.endpoint = "https://oss-cn-hangzhou.aliyuncs.com/" + std::string(32, 'e');
  config.bucket = std::string(40, 'b');
  config.objectKey = "media/" + std::string(200, 'o');
  config.filePath = "C:\\recordings\\" + std::string(100, 'f');
  config.checkpointDir = "C:\\checkpoints\\" + std::string(100, 'c');
  return config;
}

}  // namespace

int main() {
  HMODULE dll = GetModuleHandleW(L"OrvMediaUpload.dll");
  if (dll == nullptr) {
    std::printf("FAILED: the DLL is not loaded\n");
    return 1;
  }
  g_realMalloc = reinterpret_cast<MallocFunction>(
      RouteImport(dll, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&FailingMalloc)));
  if (g_realMalloc == nullptr) {
    std::printf("FAILED: the DLL imports no malloc from msvcrt.dll\n");
    return 1;
  }
  const OrvUploadConfig original = LongRecord();
  int caught = 0;
  for (long failing = 1; failing < 100; ++failing) {
    g_failIn = failing;
    try {
      OrvUploadConfig copy(original);
      g_failIn = 0;
      if (copy.securityToken != original.securityToken || copy.objectKey != original.objectKey) {
        std::printf("FAILED: the copy differs\n");
        return 1;
      }
      std::printf("copy %ld needed fewer allocations and is whole\n", failing);
      std::printf("caught %d out-of-memory exceptions from the DLL\n", caught);
      return caught > 0 ? 0 : 1;
    } catch (const std::bad_alloc&) {
      g_failIn = 0;
      ++caught;
    }
  }
  std::printf("FAILED: every copy ran out of memory\n");
  return 1;
}
