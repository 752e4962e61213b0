// File helpers every test suite needs.
#pragma once

#include <cstdint>
#include <string>

namespace orvtest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `size` bytes from a seeded generator (same seed, same bytes) and
// returns them. Fails the current test if the file cannot be written.
std::string writeRandomFile(const std::string& path, uint64_t size, uint32_t seed);
// Same, for large files: returns only the lower-case MD5 hex of what was written.
std::string writeRandomFileMd5(const std::string& path, uint64_t size, uint32_t seed);
std::string randomBytes(size_t size, uint32_t seed);

// Whole file, or empty when it cannot be read (check fileExists first if that matters).
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Lower-case hex MD5.
std::string md5Hex(const std::string& bytes);
std::string md5FileHex(const std::string& path);
// Removes a folder tree; used by TempDir and the server fixture.
void removeAll(const std::string& path);

}  // namespace orvtest
