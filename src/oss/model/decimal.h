#pragma once

#include <cstdint>
#include <string>

namespace AlibabaCloud {
namespace OSS {

// An unsigned decimal as the service writes numbers in headers
// (Content-Length, the parts of Content-Range, x-oss-hash-crc64ecma): digits
// only, at most 20 of them, and within 64 bits. No sign, space or other
// character is taken, so a damaged header is never half read.
bool ParseDecimal(const std::string& text, uint64_t* value);

}  // namespace OSS
}  // namespace AlibabaCloud
