#include "platform/thread_exit.h"

namespace orv {
namespace platform {

void SetThreadExitHook(void (*)()) {}

}  // namespace platform
}  // namespace orv
