#pragma once

#include <string>

namespace AlibabaCloud {
namespace OSS {

// Content-Type an uploaded object gets from its file name's extension
// (case-insensitive); application/octet-stream for anything unknown.
std::string ContentTypeForPath(const std::string& path);

}  // namespace OSS
}  // namespace AlibabaCloud
