// A private X display (Xvfb) for OBS, on a display number the server picks.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace orvobstest {

class HeadlessDisplay {
 public:
  // Null with the reason if Xvfb does not come up within 10 s.
  static std::unique_ptr<HeadlessDisplay> Start(std::string* error);
  ~HeadlessDisplay();  // SIGTERM, then waits
  HeadlessDisplay(const HeadlessDisplay&) = delete;
  HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  // False once Xvfb has ended; it is then reaped.
  bool Alive();

 private:
  HeadlessDisplay() = default;
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace orvobstest
