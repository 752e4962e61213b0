#pragma once

#include <string>

namespace orvcp {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in
// it on destruction unless kept.
class TempFolder {
 public:
  TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  std::string error_;
  bool keep_ = false;
};

}  // namespace orvcp
