#pragma once

// Tuning of a connected TCP socket that the HTTP library opened, given as
// the library hands it over: a file descriptor on POSIX, a SOCKET on Windows.

#include <cstdint>

namespace orv {
namespace platform {

// Lets the socket hold at most about `bytes` that it has not sent yet, where
// the system offers that (TCP_NOTSENT_LOWAT); a writer then hands over its
// last bytes about when they go out, not when they enter a queue megabytes
// long. Data in flight and the congestion window are not limited. A hint:
// where it cannot be applied nothing changes.
void LimitUnsentBytes(intptr_t socket, int bytes);

}  // namespace platform
}  // namespace orv
