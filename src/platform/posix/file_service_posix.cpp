/*
 * Implements the file service on POSIX descriptors. Opening goes through OpenRetrying and
 * RequireRegularFile, with a ScopedFd holding the descriptor until a file object takes it over;
 * that object then reads and writes by explicit offset through ReadAtFd and WriteAtFd. Failed
 * system calls are turned into an IoStatus by ErrnoStatus, which keeps errno beside the kind.
 * Replacing a file builds on the same pieces: write a temporary file, sync it, rename it, then
 * sync the folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/file_service.h"
#include "platform/posix/stat_identity.h"

namespace orv {
namespace platform {
namespace {

// Several errno values share a kind because a caller would act on them alike; what is not listed
// becomes kOther, and the number kept in the status still tells them apart.
IoErrorKind KindOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::kNotFound;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::kNoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoErrorKind::kAccessDenied;
    // O_NOFOLLOW refuses a link at the last component with ELOOP.
    case ELOOP:
    case EISDIR:
      return IoErrorKind::kNotRegularFile;
    default:
      return IoErrorKind::kOther;
  }
}

IoStatus ErrnoStatus(int error) { return IoStatus::Error(KindOf(error), error); }

// The folder part of a path, in a form that can be opened: "a.txt" gives ".", "/a.txt" gives "/",
// and "/x/a.txt" gives "/x".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Owns a descriptor between open and the handover to a file object, so that an early return closes
// it.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return fd_; }
  // Gives up ownership: with fd_ at -1 the destructor closes nothing, and the caller must close
  // the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Repeats an open that a signal interrupted. On any other failure errno is still that of open, so
// callers must read it before making another call.
int OpenRetrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A FIFO or device opened with O_NONBLOCK does not wait for a peer; once the
// descriptor is known to be a regular file the flag is dropped again.
IoStatus RequireRegularFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno);
  // No system call failed here, so the code is 0 and ErrorText falls back to the text for the
  // kind.
  if (!S_ISREG(st.st_mode)) return IoStatus::Error(IoErrorKind::kNotRegularFile, 0);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return IoStatus::Ok();
}

// pread may return fewer bytes than asked, so the loop continues where it stopped: if 10 bytes at
// offset 100 yield 6, the next call asks for 4 at 106. The descriptor's own position is neither
// used nor moved. A length of 0 succeeds without touching buffer.
IoStatus ReadAtFd(int fd, uint64_t offset, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno);
    }
    // Zero bytes means end of file. The bytes read before it are already in buffer, but the call
    // as a whole fails.
    if (got == 0) return IoStatus::Error(IoErrorKind::kShortRead, 0);
    done += static_cast<size_t>(got);
  }
  return IoStatus::Ok();
}

// The counterpart of ReadAtFd: a partial pwrite is continued at offset + done. After an error,
// part of the data may already be in the file.
IoStatus WriteAtFd(int fd, uint64_t offset, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t put = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno);
    }
    // No progress and no error: the file system gives no reason, and looping
    // would never end.
    if (put == 0) return IoStatus::Error(IoErrorKind::kOther, EIO);
    done += static_cast<size_t>(put);
  }
  return IoStatus::Ok();
}

IoStatus IdentityOfFd(int fd, FileIdentity* identity) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(errno);
  *identity = IdentityFromStat(st);
  return IoStatus::Ok();
}

// Some file systems refuse to sync a folder; the rename itself has happened
// by then, so this is best effort.
void SyncFolderOf(const std::string& path) {
  // fsync needs a descriptor, so the folder itself is opened; read-only is enough, as nothing is
  // written through it.
  int fd = OpenRetrying(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Owns fd_, which must be open and already checked by RequireRegularFile.
class PosixReadableFile : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }
  IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) override {
    return ReadAtFd(fd_, offset, buffer, length);
  }
  IoStatus Identity(FileIdentity* identity) override { return IdentityOfFd(fd_, identity); }

 private:
  int fd_;
};

// Needs a descriptor opened for both reading and writing, since ReadAt works on it too.
class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override { ::close(fd_); }
  IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) override {
    return ReadAtFd(fd_, offset, buffer, length);
  }
  IoStatus Identity(FileIdentity* identity) override { return IdentityOfFd(fd_, identity); }
  IoStatus WriteAt(uint64_t offset, const char* data, size_t length) override {
    return WriteAtFd(fd_, offset, data, length);
  }
  IoStatus Resize(uint64_t length) override {
    for (;;) {
      if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return IoStatus::Ok();
      if (errno != EINTR) return ErrnoStatus(errno);
    }
  }
  IoStatus Sync() override {
    for (;;) {
      if (::fsync(fd_) == 0) return IoStatus::Ok();
      if (errno != EINTR) return ErrnoStatus(errno);
    }
  }
  void HintWriteBack(uint64_t offset, uint64_t length) override {
#if defined(SYNC_FILE_RANGE_WRITE)
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
  }

 private:
  int fd_;
};

// The XSI strerror_r returns an int and fills the buffer; the GNU one returns
// its text, which may be a static string. Overloads pick whichever is there.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* result, const char*) { return result; }

class PosixFileService : public FileService {
 public:
  IoStatus OpenForReading(const std::string& path, std::unique_ptr<ReadableFile>* file) override {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Links are followed
    // here, unlike in OpenForWriting.
    int raw = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (raw < 0) return ErrnoStatus(errno);
    ScopedFd fd(raw);
    IoStatus status = RequireRegularFile(fd.Get());
    if (!status.ok()) return status;
    *file = std::make_unique<PosixReadableFile>(fd.Release());
    return IoStatus::Ok();
  }

  IoStatus OpenForWriting(const std::string& path, CreateMode mode,
                          std::unique_ptr<WritableFile>* file) override {
    // O_RDWR because a WritableFile also reads back. O_NOFOLLOW makes a link at the last component
    // fail with ELOOP, which KindOf reports as kNotRegularFile.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // O_EXCL makes the existence check and the creation one step. kOpenExisting adds neither flag,
    // so a missing file fails with ENOENT and becomes kNotFound.
    if (mode == CreateMode::kExclusive) flags |= O_CREAT | O_EXCL;
    if (mode == CreateMode::kCreateOrTruncate) flags |= O_CREAT;
    int raw = OpenRetrying(path.c_str(), flags, 0644);
    if (raw < 0) return ErrnoStatus(errno);
    ScopedFd fd(raw);
    IoStatus status = RequireRegularFile(fd.Get());
    if (!status.ok()) return status;
    // Cut only once the descriptor is known to be a regular file (O_TRUNC
    // would act before that check).
    if (mode == CreateMode::kCreateOrTruncate && ::ftruncate(fd.Get(), 0) != 0) return ErrnoStatus(errno);
    *file = std::make_unique<PosixWritableFile>(fd.Release());
    return IoStatus::Ok();
  }

  IoStatus ReplaceFileAtomically(const std::string& path, const std::string& content) override {
    // Beside the target, so that the rename stays within one folder; rename cannot move a file
    // between file systems.
    const std::string temporary = path + ".tmp";
    std::unique_ptr<WritableFile> file;
    IoStatus status = OpenForWriting(temporary, CreateMode::kCreateOrTruncate, &file);
    if (!status.ok()) return status;
    status = file->WriteAt(0, content.data(), content.size());
    // Must come before the rename: otherwise a crash could leave the final name on a file whose
    // data never reached the disk.
    if (status.ok()) status = file->Sync();
    file.reset();
    if (status.ok()) status = RenameReplacing(temporary, path);
    // An error here means the rename did not happen, so path still holds its old content and only
    // the temporary file has to go.
    if (!status.ok()) ::unlink(temporary.c_str());
    return status;
  }

  IoStatus RenameReplacing(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus(errno);
    // The result is not reported: Ok means renamed, not that the folder entry is known to be on
    // the disk.
    SyncFolderOf(to);
    return IoStatus::Ok();
  }

  IoStatus ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) override {
    std::unique_ptr<ReadableFile> file;
    IoStatus status = OpenForReading(path, &file);
    if (!status.ok()) return status;
    FileIdentity identity;
    // The size comes from the opened file, not from the path, so it belongs to the file that is
    // read below. If the file shrinks in between, ReadAt reports kShortRead; *content is assigned
    // only after a full read.
    status = file->Identity(&identity);
    if (!status.ok()) return status;
    // The limit is inclusive: a file of exactly maxBytes is read.
    if (identity.size > maxBytes) return IoStatus::Error(IoErrorKind::kOther, EFBIG);
    std::string text(static_cast<size_t>(identity.size), '\0');
    status = file->ReadAt(0, text.empty() ? nullptr : &text[0], text.size());
    if (!status.ok()) return status;
    *content = std::move(text);
    return IoStatus::Ok();
  }

  IoStatus Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return IoStatus::Ok();
    return ErrnoStatus(errno);
  }

  IoStatus MakeFolders(const std::string& path) override {
    if (path.empty()) return IoStatus::Error(IoErrorKind::kNotFound, ENOENT);
    size_t position = 0;
    // Creates each prefix in turn: "/x/y" makes "/x", then "/x/y". The search starts at position +
    // 1, which skips a leading slash, and the last round, where find returns npos, takes the whole
    // path.
    while (position != std::string::npos) {
      position = path.find('/', position + 1);
      std::string partial = path.substr(0, position);
      // A doubled or trailing slash gives a prefix ending in '/', whose folder an earlier round
      // has handled.
      if (partial.empty() || partial.back() == '/') continue;
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoStatus(errno);
    }
    // mkdir reports EEXIST for a plain file too, so only this check shows that the path is really
    // a folder. stat accepts a link to one.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus(errno);
    if (!S_ISDIR(st.st_mode)) return IoStatus::Error(IoErrorKind::kOther, ENOTDIR);
    return IoStatus::Ok();
  }

  IoStatus QueryIdentity(const std::string& path, bool followLinks, FileIdentity* identity) override {
    struct stat st;
    int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return ErrnoStatus(errno);
    *identity = IdentityFromStat(st);
    return IoStatus::Ok();
  }

  std::string AbsolutePath(const std::string& path) override {
    if (path.empty()) return std::string();
    // Resolved, so that "./a.mp4", "a.mp4" and a path through a symbolic
    // link name the same checkpoint.
    std::string resolved;
    // realpath needs the whole path to exist; for a file not yet created only its folder is
    // resolved, so "new.mp4" run from "/home/u" becomes "/home/u/new.mp4".
    if (Resolve(path, &resolved)) return resolved;
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (Resolve(folder, &resolved)) {
      // Only the root folder already ends in a slash; adding another would give "//name".
      if (resolved.back() != '/') resolved += '/';
      return resolved + name;
    }
    // The folder does not resolve either, so the path is made absolute as plain text, with links
    // and ".." left in it.
    if (path[0] == '/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string base = cwd;
    std::free(cwd);
    if (base.back() != '/') base += '/';
    return base + path;
  }

  bool UtcTime(int64_t secondsSinceEpoch, std::tm* out) override {
    std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
    // Where time_t is 32 bits wide, a larger value would be cut to another date; the round trip
    // detects that.
    if (static_cast<int64_t>(when) != secondsSinceEpoch) return false;
    return ::gmtime_r(&when, out) != nullptr;
  }

  std::string ErrorText(const IoStatus& status) override {
    if (status.systemCode == 0) return IoErrorKindText(status.kind);
    char buffer[256] = {0};
    // Overload resolution on the return type of strerror_r selects the matching StrerrorResult.
    // The text is copied into the returned string before buffer goes away.
    return StrerrorResult(::strerror_r(status.systemCode, buffer, sizeof buffer), buffer);
  }

 private:
  // With a null second argument realpath allocates the result, which must be freed here. On
  // failure *resolved is left as it was.
  static bool Resolve(const std::string& path, std::string* resolved) {
    char* text = ::realpath(path.c_str(), nullptr);
    if (text == nullptr) return false;
    *resolved = text;
    std::free(text);
    return true;
  }
};

}  // namespace

FileService& FileService::Default() {
  // Never destroyed: transfers on other threads may still run while static
  // objects go at exit.
  static PosixFileService* const service = new PosixFileService;
  return *service;
}

}  // namespace platform
}  // namespace orv
