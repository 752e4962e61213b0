/*
 * Finds, checks and creates local paths. The functions that look up a folder return an empty
 * string when the system or the environment gives no answer, while EnsureFolder and IsReadableFile
 * return false and put the cause in *error.
 */
#include "local_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orvcp {

std::string ExecutableFolder() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  return self.parent_path().string();
}

std::string DefaultCheckpointFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative value is ignored, as the XDG base directory rules ask, and HOME is tried next.
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/orvcp";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache/orvcp";
  return std::string();
}

// Walks the path one slash at a time: "/a/b" tries "/a", then "/a/b". The search starts at index
// 1, so a leading slash does not yield an empty prefix.
bool EnsureFolder(const std::string& path, std::string* error) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    size_t next = path.find('/', at + 1);
    partial = path.substr(0, next);
    at = next;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  // mkdir gives EEXIST for a plain file of that name as well, so the end result is checked. An
  // empty path also fails here.
  if (!IsDirectory(path)) {
    *error = path + " is not a folder";
    return false;
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

bool IsReadableFile(const std::string& path, int64_t* size, std::string* error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  if (access(path.c_str(), R_OK) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  *size = static_cast<int64_t>(info.st_size);
  return true;
}

}  // namespace orvcp
