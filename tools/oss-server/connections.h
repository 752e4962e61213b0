// Ending connections httplib owns. httplib hands handlers no socket and
// keeps no list of connections, so they are found among this process's
// descriptors by their peer address.
#pragma once

#include <string>

namespace orvserver {

// Resets the connection from this peer; httplib's next I/O on it fails.
void dropConnection(const std::string& peerAddr, int peerPort);
// Shuts down every accepted connection, idle ones included.
void shutdownAllConnections();

}  // namespace orvserver
