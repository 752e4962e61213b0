/*
 * Writes, reads and moves the plugin's small files with POSIX calls. A replacement is written to a
 * temporary file beside the target, flushed, and then renamed over it, so a failure before the
 * rename leaves the old file untouched. Reads are bounded and accept regular files alone.
 */
#include "owner_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "unique_fd.h"

namespace orvobs {
namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno holds the reason, which the caller prints.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and the message would otherwise show a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReplaceOwnerOnlyFile(const std::string& path, const std::string& text, std::string* error) {
  std::string temp = path + ".tmp";
  // unlink removes a link itself, never what it names.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    *error = ErrnoText("cannot remove " + temp, errno);
    return false;
  }
  // O_EXCL makes the open fail if anything stands at the path again after the unlink.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    *error = ErrnoText("cannot create " + temp, errno);
    return false;
  }
  // The message is built before the unlink, which could overwrite errno.
  auto fail = [&](const char* what) {
    *error = ErrnoText(std::string(what) + " " + temp, errno);
    ::unlink(temp.c_str());
    return false;
  };
  // The umask may have taken bits away, never added them; fchmod states the
  // mode outright, whatever the umask is.
  if (::fchmod(fd.get(), 0600) != 0) return fail("cannot restrict");
  if (!WriteAll(fd.get(), text)) return fail("cannot write");
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  // Closed by hand because close can report a late write error, and the old file must stay in that
  // case.
  if (::close(fd.Release()) != 0) return fail("cannot close");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot replace " + path, errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts a crash only once the folder is on disk.
  UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failed flush of the folder does not fail the call.
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* text, bool* missing,
                   std::string* error) {
  *missing = false;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way the open returns and the
  // type check below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    *missing = errno == ENOENT;
    *error = ErrnoText("cannot open " + path, errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("cannot read " + path, errno);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after each block, so out exceeds the limit by one buffer at most; a file of exactly
    // maxBytes passes.
    if (out.size() > maxBytes) {
      *error = path + " is larger than " + std::to_string(maxBytes / 1024) + " KiB";
      return false;
    }
  }
  *text = std::move(out);
  return true;
}

bool SetFileAside(const std::string& path, const std::string& aside, std::string* error) {
  if (std::rename(path.c_str(), aside.c_str()) == 0) return true;
  *error = ErrnoText("cannot rename " + path, errno);
  return false;
}

bool MakePrivateFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Replaces the mode of the last folder with 0700; the folders above it keep theirs.
  if (!ec) std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  if (ec) *error = "cannot make " + path + " private: " + ec.message();
  return !ec;
}

}  // namespace orvobs
