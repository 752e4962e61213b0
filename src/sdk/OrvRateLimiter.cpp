#include "sdk/OrvRateLimiter.h"

// Out of line so the class has one home for its vtable.
OrvRateLimiter::~OrvRateLimiter() = default;
