// A private X display (Xvfb) for OBS, on a free number of this suite's own
// band (:4700 to :4799).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace orvtest {

class HeadlessDisplay {
 public:
  // Null with the reason if Xvfb comes up on no display of the band.
  static std::unique_ptr<HeadlessDisplay> Start(std::string* error);
  ~HeadlessDisplay();  // SIGTERM, then waits
  HeadlessDisplay(const HeadlessDisplay&) = delete;
  HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  // False once Xvfb has ended or its socket is gone; it is then ended and
  // reaped.
  bool Alive();

 private:
  HeadlessDisplay() = default;
  pid_t pid_ = -1;
  int number_ = 0;
  std::string name_;
};

}  // namespace orvtest
