#pragma once

#include <string>

namespace orvcp {

// Lower-case hex MD5 of a whole file.
bool Md5OfFile(const std::string& path, std::string* hex, std::string* error);

}  // namespace orvcp
