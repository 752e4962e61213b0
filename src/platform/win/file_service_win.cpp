// The file service on the wide-character calls: every path is decoded once
// (UTF-8, else the ANSI code page) and never passes through an ...A call.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/file_service.h"
#include "platform/win/file_handle.h"
#include "platform/win/wide_text.h"

namespace orv {
namespace platform {
namespace {

using win::ScopedFileHandle;

// All opens in this service share fully, so other handles may read, write, rename or delete the
// file meanwhile; without the delete share, renaming or removing a file that is open here would
// fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile or WriteFile moves at most this much; larger ranges loop.
constexpr DWORD kMaxChunk = 1u << 30;

// Folds Windows error codes into the few kinds callers can branch on; a code not listed becomes
// kOther. SystemStatus keeps the raw number beside the kind, so ErrorText can still give the exact
// message.
IoErrorKind KindOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return IoErrorKind::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoErrorKind::kAlreadyExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return IoErrorKind::kNoSpace;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return IoErrorKind::kAccessDenied;
    case ERROR_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:
      return IoErrorKind::kNotRegularFile;
    default:
      return IoErrorKind::kOther;
  }
}

IoStatus SystemStatus(DWORD error) { return IoStatus::Error(KindOf(error), static_cast<int>(error)); }
IoStatus LastErrorStatus() { return SystemStatus(GetLastError()); }
// No system call has failed at this point, so GetLastError would say nothing useful; the code is
// chosen by hand, and the kind is the one a missing file gets.
IoStatus UndecodablePath() {
  return IoStatus::Error(IoErrorKind::kNotFound, static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
}

// Splits the offset into the two 32-bit halves the structure wants: 0x100000005 becomes Offset 5
// and OffsetHigh 1. The event handle stays null from the zero initialisation.
OVERLAPPED AtOffset(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// An offset in OVERLAPPED works on a synchronous handle too, and leaves other
// threads' reads and writes at their own offsets.
IoStatus ReadAtHandle(HANDLE handle, uint64_t offset, char* buffer, size_t length) {
  size_t done = 0;
  // A length of 0 makes no system call and succeeds, so the buffer may then be null, as
  // ReadSmallFile passes it for an empty file.
  while (done < length) {
    const size_t left = length - done;
    // The system call counts in 32 bits, so the request is capped before the cast: 2.5 GiB goes
    // out as 1 GiB, 1 GiB and 0.5 GiB.
    const DWORD ask = left > kMaxChunk ? kMaxChunk : static_cast<DWORD>(left);
    OVERLAPPED at = AtOffset(offset + done);
    DWORD got = 0;
    if (!ReadFile(handle, buffer + done, ask, &got, &at)) {
      const DWORD error = GetLastError();
      // With an offset in OVERLAPPED, a read that starts at or past the end fails with this error
      // instead of returning zero bytes. Both forms mean the file is shorter than asked, and both
      // carry system code 0, since nothing broke.
      if (error == ERROR_HANDLE_EOF) return IoStatus::Error(IoErrorKind::kShortRead, 0);
      return SystemStatus(error);
    }
    if (got == 0) return IoStatus::Error(IoErrorKind::kShortRead, 0);
    done += got;
  }
  return IoStatus::Ok();
}

// Loops like ReadAtHandle until all bytes are taken. On an error the chunks already written stay
// in the file, so the caller must treat the range as partly changed.
IoStatus WriteAtHandle(HANDLE handle, uint64_t offset, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const size_t left = length - done;
    const DWORD ask = left > kMaxChunk ? kMaxChunk : static_cast<DWORD>(left);
    OVERLAPPED at = AtOffset(offset + done);
    DWORD put = 0;
    if (!WriteFile(handle, data + done, ask, &put, &at)) return LastErrorStatus();
    // No progress and no error: looping would never end.
    if (put == 0) return IoStatus::Error(IoErrorKind::kOther, static_cast<int>(ERROR_WRITE_FAULT));
    done += put;
  }
  return IoStatus::Ok();
}

IoStatus IdentityOf(HANDLE handle, FileIdentity* identity) {
  if (!win::IdentityOfHandle(handle, identity)) return LastErrorStatus();
  return IoStatus::Ok();
}

// Asks the open handle, not the path, so the object checked is the very one that is read or
// written later, even if the name is given to something else meanwhile.
IoStatus RequireRegularFile(HANDLE handle) {
  FileIdentity identity;
  IoStatus status = IdentityOf(handle, &identity);
  if (!status.ok()) return status;
  if (!identity.isRegularFile) return IoStatus::Error(IoErrorKind::kNotRegularFile, 0);
  return IoStatus::Ok();
}

// A folder refuses a plain open with "access denied"; callers decide on
// "not a regular file" instead.
IoStatus OpenFailure(const std::wstring& path) {
  // Must be read first: GetFileAttributesW below can overwrite the thread's last error. For the
  // same reason callers come here straight after the failed open.
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return IoStatus::Error(IoErrorKind::kNotRegularFile, static_cast<int>(error));
    }
  }
  return SystemStatus(error);
}

// Owns the handle for its whole life and closes it on destruction; OpenForReading releases its own
// hold on the handle when it passes it in.
class WindowsReadableFile : public ReadableFile {
 public:
  explicit WindowsReadableFile(HANDLE handle) : handle_(handle) {}
  IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) override {
    return ReadAtHandle(handle_.get(), offset, buffer, length);
  }
  IoStatus Identity(FileIdentity* identity) override { return IdentityOf(handle_.get(), identity); }

 private:
  ScopedFileHandle handle_;
};

class WindowsWritableFile : public WritableFile {
 public:
  explicit WindowsWritableFile(HANDLE handle) : handle_(handle) {}
  IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) override {
    return ReadAtHandle(handle_.get(), offset, buffer, length);
  }
  IoStatus Identity(FileIdentity* identity) override { return IdentityOf(handle_.get(), identity); }
  IoStatus WriteAt(uint64_t offset, const char* data, size_t length) override {
    return WriteAtHandle(handle_.get(), offset, data, length);
  }
  // By handle information, not the file pointer, which concurrent writes at
  // offsets move.
  IoStatus Resize(uint64_t length) override {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &end, sizeof(end))) {
      return LastErrorStatus();
    }
    return IoStatus::Ok();
  }
  IoStatus Sync() override {
    if (!FlushFileBuffers(handle_.get())) return LastErrorStatus();
    return IoStatus::Ok();
  }
  // Nothing is started early here; Sync is the call that forces written data to the disk.
  void HintWriteBack(uint64_t, uint64_t) override {}

 private:
  ScopedFileHandle handle_;
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Adds no fields of its own: each call works on its arguments and local handles. Calls that fill
// an output pointer do so only on success, so after a failure the caller's old value is still
// there.
class WindowsFileService : public FileService {
 public:
  IoStatus OpenForReading(const std::string& path, std::unique_ptr<ReadableFile>* file) override {
    std::wstring wide;
    if (!win::WidePath(path, &wide)) return UndecodablePath();
    ScopedFileHandle handle(
        CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return OpenFailure(wide);
    // An open can succeed on something that is no disk file, such as a device, so the kind is
    // checked before the handle is handed out. On refusal the scoped handle closes it.
    IoStatus status = RequireRegularFile(handle.get());
    if (!status.ok()) return status;
    *file = std::make_unique<WindowsReadableFile>(handle.Release());
    return IoStatus::Ok();
  }

  IoStatus OpenForWriting(const std::string& path, CreateMode mode,
                          std::unique_ptr<WritableFile>* file) override {
    std::wstring wide;
    if (!win::WidePath(path, &wide)) return UndecodablePath();
    // Without either mode below, the file must already exist; a missing one fails as kNotFound.
    DWORD disposition = OPEN_EXISTING;
    if (mode == CreateMode::kExclusive) disposition = CREATE_NEW;
    // OPEN_ALWAYS keeps the content of an existing file; CREATE_ALWAYS would empty it during the
    // open, before its kind is checked.
    if (mode == CreateMode::kCreateOrTruncate) disposition = OPEN_ALWAYS;
    // The reparse point itself is opened, never what it names, so a link at
    // the path is refused below instead of followed.
    ScopedFileHandle handle(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                        disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
    if (!handle.valid()) return OpenFailure(wide);
    IoStatus status = RequireRegularFile(handle.get());
    if (!status.ok()) return status;
    auto opened = std::make_unique<WindowsWritableFile>(handle.Release());
    // Cut only once the handle is known to be a regular file.
    if (mode == CreateMode::kCreateOrTruncate) {
      status = opened->Resize(0);
      if (!status.ok()) return status;
    }
    *file = std::move(opened);
    return IoStatus::Ok();
  }

  // Writes the whole content to a neighbour file and renames it over the target, so a reader
  // opening the path finds the old content or the new, never a half-written mix. The neighbour is
  // in the same folder, which lets the rename stay on one volume.
  IoStatus ReplaceFileAtomically(const std::string& path, const std::string& content) override {
    const std::string temporary = path + ".tmp";
    std::unique_ptr<WritableFile> file;
    IoStatus status = OpenForWriting(temporary, CreateMode::kCreateOrTruncate, &file);
    if (!status.ok()) return status;
    status = file->WriteAt(0, content.data(), content.size());
    // Flushed before the rename; otherwise a power cut could leave the new name on the disk with
    // its content still missing.
    if (status.ok()) status = file->Sync();
    // Closes the handle before the file is renamed or removed: a deleted file's name can linger
    // until its last handle is gone.
    file.reset();
    if (status.ok()) status = RenameReplacing(temporary, path);
    // The result of the clean-up is dropped so that the caller gets the error that stopped the
    // replacement.
    if (!status.ok()) static_cast<void>(Remove(temporary));
    return status;
  }

  // Write-through: the call returns only once the rename is on the disk,
  // which is what syncing the folder gives on POSIX.
  IoStatus RenameReplacing(const std::string& from, const std::string& to) override {
    std::wstring wideFrom;
    std::wstring wideTo;
    if (!win::WidePath(from, &wideFrom) || !win::WidePath(to, &wideTo)) return UndecodablePath();
    // MOVEFILE_COPY_ALLOWED is left out on purpose of keeping one step: a move to another volume
    // fails instead of becoming a copy and a delete.
    if (!MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return LastErrorStatus();
    }
    return IoStatus::Ok();
  }

  IoStatus ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) override {
    std::unique_ptr<ReadableFile> file;
    IoStatus status = OpenForReading(path, &file);
    if (!status.ok()) return status;
    FileIdentity identity;
    status = file->Identity(&identity);
    if (!status.ok()) return status;
    // The limit itself is allowed: with maxBytes 4096, a file of 4096 bytes is read and one of
    // 4097 refused. Checking before the allocation also ensures that the size fits size_t in the
    // cast below.
    if (identity.size > maxBytes) return IoStatus::Error(IoErrorKind::kOther, static_cast<int>(ERROR_FILE_TOO_LARGE));
    std::string text(static_cast<size_t>(identity.size), '\0');
    // Reads exactly the size seen above. A file that shrank since then gives kShortRead; bytes
    // added since then are left out.
    status = file->ReadAt(0, text.empty() ? nullptr : &text[0], text.size());
    if (!status.ok()) return status;
    *content = std::move(text);
    return IoStatus::Ok();
  }

  IoStatus Remove(const std::string& path) override {
    std::wstring wide;
    if (!win::WidePath(path, &wide)) return UndecodablePath();
    if (DeleteFileW(wide.c_str())) return IoStatus::Ok();
    const DWORD error = GetLastError();
    // A file that is already gone counts as removed, so calling this twice succeeds both times.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return IoStatus::Ok();
    return SystemStatus(error);
  }

  IoStatus MakeFolders(const std::string& path) override {
    if (path.empty()) return IoStatus::Error(IoErrorKind::kNotFound, static_cast<int>(ERROR_PATH_NOT_FOUND));
    std::wstring wide;
    if (!win::WidePath(path, &wide)) return UndecodablePath();
    // Every prefix that ends before a separator, the drive ("C:") and the
    // \\?\ or \\server\share head excepted, which cannot be created.
    size_t start = 0;
    // For \\?\C:\a, start becomes 4 here and 6 after the drive check, so the first prefix tried is
    // \\?\C:\a and never the bare drive.
    if (wide.compare(0, 4, L"\\\\?\\") == 0) start = 4;
    if (wide.size() >= start + 2 && wide[start + 1] == L':') start += 2;
    // Index i is the end of a prefix, and i equal to the size stands for the whole path. C:\a\b
    // starts at 3, creates C:\a at 4 and C:\a\b at 6.
    for (size_t i = start + 1; i <= wide.size(); ++i) {
      if (i < wide.size() && !IsSeparator(wide[i])) continue;
      // A prefix that ends in a separator was already handled without it, so doubled and trailing
      // separators create nothing twice.
      if (IsSeparator(wide[i - 1])) continue;
      const std::wstring partial = wide.substr(0, i);
      if (!CreateDirectoryW(partial.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        // An existing folder may answer "access denied" instead of "already exists" when its
        // parent is protected, so neither stops the walk. If a folder is really missing, a deeper
        // level or the check after the loop reports it.
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) return SystemStatus(error);
      }
    }
    // "Already exists" is also the answer when a plain file has the name, so the end result is
    // checked: the full path must exist and be a folder.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorStatus();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return IoStatus::Error(IoErrorKind::kOther, static_cast<int>(ERROR_DIRECTORY));
    }
    return IoStatus::Ok();
  }

  IoStatus QueryIdentity(const std::string& path, bool followLinks, FileIdentity* identity) override {
    std::wstring wide;
    if (!win::WidePath(path, &wide)) return UndecodablePath();
    // Backup semantics lets folders be opened as well. With followLinks false the link itself is
    // opened, and the identity describes it rather than its target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    ScopedFileHandle handle(CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!handle.valid()) return LastErrorStatus();
    FileIdentity result;
    IoStatus status = IdentityOf(handle.get(), &result);
    if (!status.ok()) return status;
    if (followLinks) result.isLink = false;
    *identity = result;
    return IoStatus::Ok();
  }

  // Has no way to report an error: whenever a step fails, the path comes back as it was given. The
  // name is worked out as text against the current folder, so the file need not exist.
  std::string AbsolutePath(const std::string& path) override {
    if (path.empty()) return std::string();
    std::wstring wide;
    // A zero character inside the path would end it early in the call below and give the absolute
    // form of a different, shorter path.
    if (!win::DecodeNarrow(path, &wide) || wide.find(L'\0') != std::wstring::npos) return path;
    // This size counts the terminating zero, while the second call returns the length without it:
    // C:\a gives 5 here and 4 below.
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    // Another thread may change the current folder between the two calls; if the result no longer
    // fits, the call returns the size it needs, which is not a length to cut to.
    if (written == 0 || written >= size) return path;
    full.resize(written);
    std::string narrow;
    if (!win::EncodeUtf8(full, &narrow)) return path;
    return narrow;
  }

  bool UtcTime(int64_t secondsSinceEpoch, std::tm* out) override {
    const __time64_t when = static_cast<__time64_t>(secondsSinceEpoch);
    // A count the runtime cannot turn into a calendar date gives false.
    return _gmtime64_s(out, &when) == 0;
  }

  std::string ErrorText(const IoStatus& status) override {
    // Code 0 marks a failure this service found itself, such as a short read; the system's text
    // for 0 would speak of success.
    if (status.systemCode == 0) return IoErrorKindText(status.kind);
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast of a pointer
    // to a pointer and the LocalFree below. Inserts are ignored because messages with %1 would
    // look for arguments that are not passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(status.systemCode), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // System messages end in a line break: "Access is denied." followed by CR LF becomes just the
    // sentence, fit for use inside a longer line.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
      wide.pop_back();
    }
    std::string narrow;
    // Reached for codes without a system text and when the English one is not installed; the
    // number still appears, as in "(system error 5)".
    if (wide.empty() || !win::EncodeUtf8(wide, &narrow)) {
      return std::string(IoErrorKindText(status.kind)) + " (system error " + std::to_string(status.systemCode) + ")";
    }
    return narrow;
  }
};

}  // namespace

// The service is made on the first call, and the language guards that initialisation, so threads
// that call at once get the same object.
FileService& FileService::Default() {
  // Never destroyed: transfers on other threads may still run while static
  // objects go at exit.
  static WindowsFileService* const service = new WindowsFileService;
  return *service;
}

}  // namespace platform
}  // namespace orv
