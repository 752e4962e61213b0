// Ending connections httplib owns. httplib hands handlers no socket and
// keeps no list of connections, so they are found among this process's
// descriptors by their peer address.
#pragma once

#include <functional>
#include <string>

namespace orvserver {

// The peer of a connected socket, as httplib reports it in remote_addr/remote_port.
bool peerOf(int fd, std::string* host, int* port);
// Calls fn for every accepted connection until it returns true.
void forEachConnection(const std::function<bool(int fd, const std::string& host, int port)>& fn);
// Resets the connection from this peer; httplib's next I/O on it fails.
void dropConnection(const std::string& peerAddr, int peerPort);
// Shuts down every accepted connection, idle ones included.
void shutdownAllConnections();
// httplib listens with a backlog of 5: a burst of connections overflows it
// and the kernel makes the clients retry a second later. This raises the
// backlog of the listening socket to the system's maximum.
void widenListenBacklog();
// Lifts the soft open-file limit to the hard one: every connection, idle
// ones included, costs a descriptor, and running out stops the accepts.
void raiseOpenFileLimit();

}  // namespace orvserver
