/*
 * Lists the checkpoint folder's entries as paths, in whatever order readdir yields them; a folder
 * that cannot be opened counts as empty.
 */
#include "transfer_fixture.h"

#include <dirent.h>

namespace orvtest {

std::vector<std::string> TransferTest::CheckpointFiles() const {
  std::vector<std::string> names;
  DIR* dir = opendir(checkpoints_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(checkpoints_ + "/" + name);
  }
  closedir(dir);
  return names;
}

}  // namespace orvtest
