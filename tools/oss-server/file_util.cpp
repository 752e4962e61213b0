/*
 * Owns descriptors and temp files, and builds whole-file and folder operations on top of them. A
 * TempFile gets a random name, is filled through writeAll and is then either renamed into place by
 * commitTo or unlinked by its destructor. An empty name_ means nothing is left to unlink, so
 * commits and moves clear it.
 */
#include "file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "checksum.h"

namespace orvserver {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TempFile TempFile::create(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return TempFile();
  return createIn(d.get());
}

TempFile TempFile::createIn(int dirFd) {
  TempFile t;
  std::string name = ".tmp-" + randomHex(12);
  // O_EXCL never follows a link, so the name cannot lead out of the folder.
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return t;
  t.fd_.reset(fd);
  // A duplicate, so the caller may close dirFd while this object still renames or unlinks in the
  // same folder.
  t.dir_.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  t.name_ = name;
  if (!t.dir_.valid()) t = TempFile();
  return t;
}

void TempFile::discard() {
  if (!name_.empty() && dir_.valid()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
}

TempFile::~TempFile() { discard(); }

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)), dir_(std::move(o.dir_)), name_(std::move(o.name_)) {
  // The standard leaves a moved-from string's contents unspecified, and an empty name_ is what
  // marks o as owning no file.
  o.name_.clear();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::move(o.fd_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    o.name_.clear();
  }
  return *this;
}

bool TempFile::writeAll(const void* data, size_t size) { return writeAllFd(fd_.get(), data, size); }

bool TempFile::commitTo(int targetDirFd, const std::string& name, bool sync) {
  if (sync && ::fsync(fd_.get()) != 0) return false;
  // release() gives the descriptor up, so the destructor cannot close it again. The result counts
  // because a delayed write error can surface here, before the rename makes the file visible. On
  // failure name_ stays set and the destructor unlinks the temp file.
  if (::close(fd_.release()) != 0) return false;
  if (::renameat(dir_.get(), name_.c_str(), targetDirFd, name.c_str()) != 0) return false;
  name_.clear();
  return true;
}

bool TempFile::commitTo(const std::string& target, bool sync) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return false;
  // Without a slash, npos + 1 wraps to 0, so the whole target is the name and "." the folder;
  // "a/b.txt" gives "a" and "b.txt".
  return commitTo(d.get(), target.substr(slash + 1), sync);
}

bool writeAllFd(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the
    // other 6.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readWholeFd(int fd, std::string* out) {
  // Collected locally, so *out stays unchanged when a read fails.
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(data);
  return true;
}

bool readWholeFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && readWholeFd(fd.get(), out);
}

bool writeFileAtomic(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  TempFile t = TempFile::create(slash == std::string::npos ? "." : path.substr(0, slash));
  if (!t.valid() || !t.writeAll(content.data(), content.size())) return false;
  return t.commitTo(path, false);
}

bool makeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  // "a/b" makes "a", then "a/b". A leading slash yields an empty cur, which is skipped. EEXIST
  // also covers a plain file of that name, hence the final stat.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTreeAt(int dirFd, const std::string& name) {
  // Unlinking comes first and removes a symlink itself; EISDIR or EPERM is how a folder answers.
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // closedir() also closes fd, so a duplicate keeps the folder reachable for the deletions after
    // the listing.
    UniqueFd owned(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) removeTreeAt(owned.get(), n);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1) {
    // Uniqueness, not secrecy, is what matters for these names.
    static std::atomic_uint64_t counter{0};
    std::snprintf(&raw[0], bytes, "%llx", static_cast<unsigned long long>(++counter ^ ::getpid()));
  }
  return hexUpper(raw);
}

}  // namespace orvserver
