// The test hooks under /_orv/ (with --admin): statistics and fault rules,
// for loopback peers only.
#pragma once

#include <httplib.h>

#include "server_state.h"

namespace orvserver {

inline bool isAdminPath(const std::string& path) { return path.compare(0, 6, "/_orv/") == 0; }

// `reader` is null for requests without a body.
void serveAdmin(ServerState& server, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

}  // namespace orvserver
