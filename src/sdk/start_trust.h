#pragma once

// The CA file a start trusts beside the system's certificate store (see
// ClientConfiguration::extraCaFile). The job record's members are fixed, so
// C++ hosts name it in the environment variable ORV_CA_FILE; the C
// interface's orv_config carries it per job (ca_file) and hands it to the
// task for the length of one start through ScopedStartCaFile.

#include <string>

namespace orv {
namespace sdk {

inline constexpr char kCaFileVariable[] = "ORV_CA_FILE";

// Names file as the CA file of every start of task while it lives; an empty
// file leaves the environment's in force. May throw std::bad_alloc.
class ScopedStartCaFile {
 public:
  ScopedStartCaFile(const void* task, const std::string& file);
  ~ScopedStartCaFile();
  ScopedStartCaFile(const ScopedStartCaFile&) = delete;
  ScopedStartCaFile& operator=(const ScopedStartCaFile&) = delete;

 private:
  const void* task_;
};

// The CA file of a start of task: the scoped one, else ORV_CA_FILE, else
// empty. May throw std::bad_alloc.
std::string StartCaFile(const void* task);

}  // namespace sdk
}  // namespace orv
