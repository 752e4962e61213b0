#include "platform/socket_tuning.h"

namespace orv {
namespace platform {

// Windows has no limit on unsent bytes; its send buffer follows the ideal
// send backlog of the connection, about one bandwidth-delay product.
void LimitUnsentBytes(intptr_t, int) {}

}  // namespace platform
}  // namespace orv
