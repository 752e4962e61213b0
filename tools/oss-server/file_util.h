// Small owners for descriptors and temp files, and whole-file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvserver {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file created under a folder with a unique name; removed on destruction
// unless moved into place with commitTo(). It keeps its folder open, so the
// move happens in the folder it was created in whatever the path now names.
class TempFile {
 public:
  // Returns an invalid TempFile (valid() false, errno kept) when the folder is unusable.
  static TempFile create(const std::string& dir);
  static TempFile createIn(int dirFd);
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Writes everything or returns false (errno kept).
  bool writeAll(const void* data, size_t size);
  // fsync when asked, close, then rename over name in the folder targetDirFd.
  bool commitTo(int targetDirFd, const std::string& name, bool sync);
  // The same for a target given as a path.
  bool commitTo(const std::string& target, bool sync);

 private:
  void discard();

  UniqueFd fd_;
  UniqueFd dir_;
  std::string name_;
};

bool writeAllFd(int fd, const void* data, size_t size);
bool readWholeFd(int fd, std::string* out);
bool readWholeFile(const std::string& path, std::string* out);
// Atomic replace: temp file in the same folder, then rename.
bool writeFileAtomic(const std::string& path, const std::string& content);
bool makeDirs(const std::string& path);
// Removes the entry `name` of the folder dirFd, and everything inside it
// when it is a folder; links are removed, never followed.
void removeTreeAt(int dirFd, const std::string& name);
std::string randomHex(size_t bytes);

}  // namespace orvserver
