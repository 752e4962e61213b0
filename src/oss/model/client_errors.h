#pragma once

// Error codes the layer itself produces (service codes come from the
// service's error bodies). Messages never carry a secret, a token, an
// Authorization header or a signed URL.

#include "oss/OssClient.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

// A request argument or option the layer refuses before sending anything
// (empty bucket or key, part size out of range, bad endpoint).
inline constexpr const char* kInvalidArgumentCode = "ClientError:100001";
// kDisabledErrorCode (OssClient.h) is ClientError:100002.
// The HTTP exchange failed: connect, TLS, timeout, connection reset.
inline constexpr const char* kNetworkErrorCode = "ClientError:100003";
// A local file could not be opened, read, written, synced or renamed.
inline constexpr const char* kFileErrorCode = "ClientError:100004";
// Data arrived but does not match its checksum (CRC-64, MD5 ETag), or a
// download got fewer or more bytes than the range asked for.
inline constexpr const char* kIntegrityErrorCode = "ClientError:100005";
// The service's answer could not be understood (malformed XML, missing field).
inline constexpr const char* kResponseErrorCode = "ClientError:100006";
// The object or the local file changed while the transfer ran.
inline constexpr const char* kSourceChangedCode = "ClientError:100007";
// ClientError:100008 is the tasks' own, for a transfer ended by an exception
// (sdk/unexpected_failure.h).
// The host gave a live upload up; its multipart upload was aborted.
inline constexpr const char* kAbandonedCode = "ClientError:100009";

inline OssError DisabledError() { return OssError(kDisabledErrorCode, kDisabledErrorMessage); }

// The system's text with the operation and path, e.g. "cannot open /a/b: No such file or directory".
OssError FileError(const std::string& operation, const std::string& path,
                   const orv::platform::IoStatus& status);

}  // namespace OSS
}  // namespace AlibabaCloud
