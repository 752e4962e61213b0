/*
 * Does file work relative to one open root descriptor, walking down a component at a time so that
 * a link on the way is refused. Most calls go through openParent, which opens the containing
 * folder and hands back the last name, and then make one system call on that pair. open() has to
 * succeed first, since each walk starts from rootFd_. Descriptors are held in UniqueFd until they
 * are returned or handed over.
 */
#include "rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvserver {
namespace {

// One step down without following a link; a link there reads as ELOOP.
int openChildDir(int parent, const std::string& name, bool create) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means another thread or process created the entry since the first open. The second
    // open still refuses it if it is a link.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // Linux reports a link as ENOTDIR when O_DIRECTORY and O_NOFOLLOW are combined. Looking at the
  // entry itself tells a link from a plain file, and callers such as storeFailure depend on ELOOP
  // for the difference.
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  }
  return fd;
}

}  // namespace

RootedDir::RootedDir(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool RootedDir::open() {
  if (!makeDirs(root_)) return false;
  rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return rootFd_.valid();
}

UniqueFd RootedDir::openDir(const std::string& rel, bool create) const {
  // A fresh open, not a dup: a listing moves the position the copies would share.
  UniqueFd cur(::openat(rootFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  while (cur.valid() && pos < rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    std::string name = rel.substr(pos, next - pos);
    pos = next + 1;
    // Doubled or trailing slashes are skipped, so a//b/ opens the same folder as a/b.
    if (name.empty()) continue;
    // The argument is evaluated before reset runs, so the child is opened while the parent is
    // still held.
    cur.reset(openChildDir(cur.get(), name, create));
  }
  return cur;
}

UniqueFd RootedDir::openParent(const std::string& rel, std::string* name, bool create) const {
  // For b/c/x this opens b/c and sets the name to x; a rel without a slash lies in the root
  // itself.
  size_t slash = rel.rfind('/');
  *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return openDir(slash == std::string::npos ? "" : rel.substr(0, slash), create);
}

UniqueFd RootedDir::openFile(const std::string& rel, int flags, mode_t mode) const {
  std::string name;
  UniqueFd dir = openParent(rel, &name);
  // Missing parents are not created, even when flags hold O_CREAT.
  if (!dir.valid()) return UniqueFd();
  return UniqueFd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool RootedDir::stat(const std::string& rel, struct stat* st) const {
  std::string name;
  UniqueFd dir = openParent(rel, &name);
  return dir.valid() && ::fstatat(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RootedDir::isRegularFile(const std::string& rel) const {
  struct stat st {};
  return stat(rel, &st) && S_ISREG(st.st_mode);
}

bool RootedDir::isDir(const std::string& rel) const {
  struct stat st {};
  return stat(rel, &st) && S_ISDIR(st.st_mode);
}

bool RootedDir::readWhole(const std::string& rel, std::string* out) const {
  UniqueFd fd = openFile(rel, O_RDONLY);
  struct stat st {};
  // The check is made on the open descriptor, so the file tested is the file read even if the name
  // is replaced meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return readWholeFd(fd.get(), out);
}

bool RootedDir::writeAtomic(const std::string& rel, const std::string& content) const {
  std::string name;
  UniqueFd dir = openParent(rel, &name);
  if (!dir.valid()) return false;
  // Sharing the target's folder keeps both names on one filesystem, which an atomic rename needs.
  TempFile t = TempFile::createIn(dir.get());
  return t.valid() && t.writeAll(content.data(), content.size()) && t.commitTo(dir.get(), name, false);
}

TempFile RootedDir::createTemp(const std::string& relDir) const {
  UniqueFd dir = openDir(relDir, true);
  if (!dir.valid()) return TempFile();
  return TempFile::createIn(dir.get());
}

// The target's folder must already exist; unlike rename, this does not create it.
bool RootedDir::commit(TempFile& file, const std::string& relTarget, bool sync) const {
  std::string name;
  UniqueFd dir = openParent(relTarget, &name);
  return dir.valid() && file.commitTo(dir.get(), name, sync);
}

bool RootedDir::rename(const std::string& from, const std::string& to) const {
  std::string fromName, toName;
  UniqueFd fromDir = openParent(from, &fromName);
  UniqueFd toDir = openParent(to, &toName, true);
  return fromDir.valid() && toDir.valid() &&
         ::renameat(fromDir.get(), fromName.c_str(), toDir.get(), toName.c_str()) == 0;
}

bool RootedDir::mkdir(const std::string& rel) const { return openDir(rel, true).valid(); }

bool RootedDir::unlink(const std::string& rel) const {
  std::string name;
  UniqueFd dir = openParent(rel, &name);
  // With flags 0, unlinkat refuses a folder; removeTree is the call for those.
  return dir.valid() && ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

void RootedDir::removeTree(const std::string& rel) const {
  std::string name;
  UniqueFd dir = openParent(rel, &name);
  if (dir.valid()) removeTreeAt(dir.get(), name);
}

std::vector<std::string> RootedDir::list(const std::string& relDir) const {
  std::vector<std::string> names;
  UniqueFd dir = openDir(relDir);
  // A folder that cannot be opened gives the same empty list as one with no entries.
  if (!dir.valid()) return names;
  // The stream takes the descriptor only on success; after a failure dir still owns and closes it.
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return names;
  dir.release();  // the stream owns it now
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace orvserver
