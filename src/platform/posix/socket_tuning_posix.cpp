/*
 * Sets one TCP socket option, or compiles to a no-op where the system headers lack it.
 */
#include "platform/socket_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orv {
namespace platform {

// The setsockopt result is dropped, so callers cannot tell whether the limit took hold.
void LimitUnsentBytes(intptr_t socket, int bytes) {
#if defined(TCP_NOTSENT_LOWAT)
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
  (void)socket;
  (void)bytes;
#endif
}

}  // namespace platform
}  // namespace orv
