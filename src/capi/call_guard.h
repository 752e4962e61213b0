#pragma once

#include <cstdint>
#include <new>

#include "orvmediaupload/orvmediaupload_c.h"

namespace orv {
namespace capi {

// Runs one C call's body so that no exception reaches the C caller: running
// out of memory becomes ORV_OUT_OF_MEMORY, anything else (a lock primitive
// failing) ORV_INTERNAL_ERROR. The tasks release their locks and half-built
// objects while such an exception unwinds, so the task stays usable.
template <typename Body>
int32_t GuardedCall(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ORV_OUT_OF_MEMORY;
  } catch (...) {
    return ORV_INTERNAL_ERROR;
  }
}

}  // namespace capi
}  // namespace orv
