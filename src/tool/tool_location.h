#pragma once

#include <string>

namespace orv {
namespace tool {

// The command-line tool beside the host executable: ossutil64 where the
// 64-bit build suits the system, else ossutil32 (".exe" on Windows). Empty
// when the host executable's folder cannot be found or converted, so that no
// tool elsewhere is started in its place.
std::string LocateTool();

}  // namespace tool
}  // namespace orv
