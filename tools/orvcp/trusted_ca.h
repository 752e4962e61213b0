#pragma once

#include <string>

namespace orvcp {

// --ca-file: makes the certificates in caFile (PEM) trusted, beside the
// system's, for this run of orvcp and the tool it starts. The library leaves
// certificate checks to libcurl's defaults, and Debian's libcurl reads one
// CA bundle whose path was fixed when it was built (SSL_CERT_FILE does not
// reach it). So orvcp enters a mount namespace of its own and mounts there,
// over that path, a copy of the system bundle with caFile appended; nothing
// outside this process and its children sees it. Needs root, or
// unprivileged user namespaces. Call before any thread starts.
bool TrustCaFileForThisRun(const std::string& caFile, std::string* error);

}  // namespace orvcp
