#pragma once

#include <string>

namespace orvcp {

// The folder of the running orvcp; the server and the stand-in tool live
// beside it. Empty if the system will not say.
std::string ExecutableFolder();

// $XDG_CACHE_HOME/orvcp, else ~/.cache/orvcp; empty when neither is known.
std::string DefaultCheckpointFolder();

// Creates the folder and its parents (new ones private to the user).
bool EnsureFolder(const std::string& path, std::string* error);

bool IsDirectory(const std::string& path);
bool PathExists(const std::string& path);
// A readable regular file; *size gets its length.
bool IsReadableFile(const std::string& path, int64_t* size, std::string* error);

}  // namespace orvcp
