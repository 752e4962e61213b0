// The server's root folder, reached only through descriptors opened one
// folder at a time without following links. A symbolic link planted
// anywhere under the root (a bucket folder, .tmp, .meta, an upload's folder
// or part, an object) is refused with ELOOP, never followed out of the root.
// Paths here are relative to the root, '/'-separated, with no "." or "..".
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "file_util.h"

namespace orvserver {

class RootedDir {
 public:
  explicit RootedDir(std::string root);

  // Creates the root if needed and opens it (the root itself may be a link:
  // that is the operator's choice). False with errno otherwise.
  bool open();
  const std::string& path() const { return root_; }

  // The folder at rel ("" is the root), created with its parents when asked.
  UniqueFd openDir(const std::string& rel, bool create = false) const;
  // O_NOFOLLOW and O_CLOEXEC are added to flags.
  UniqueFd openFile(const std::string& rel, int flags, mode_t mode = 0644) const;
  // What rel names itself (a link is reported as a link).
  bool stat(const std::string& rel, struct stat* st) const;
  bool isRegularFile(const std::string& rel) const;
  bool isDir(const std::string& rel) const;
  bool readWhole(const std::string& rel, std::string* out) const;
  // Temp file in the same folder, then rename over rel.
  bool writeAtomic(const std::string& rel, const std::string& content) const;
  TempFile createTemp(const std::string& relDir) const;
  bool commit(TempFile& file, const std::string& relTarget, bool sync) const;
  bool rename(const std::string& from, const std::string& to) const;
  bool mkdir(const std::string& rel) const;
  // Removes a file or a link; false if there was nothing.
  bool unlink(const std::string& rel) const;
  // Removes a file, a link, or a folder with all it holds.
  void removeTree(const std::string& rel) const;
  // Entry names of the folder, "." and ".." left out.
  std::vector<std::string> list(const std::string& relDir) const;

 private:
  // The folder holding rel's last component, which goes to *name.
  UniqueFd openParent(const std::string& rel, std::string* name, bool create = false) const;

  std::string root_;
  UniqueFd rootFd_;
};

// "a" + "/" + "b", with an empty first part giving just "b".
inline std::string joinPath(const std::string& a, const std::string& b) {
  return a.empty() ? b : a + "/" + b;
}

}  // namespace orvserver
