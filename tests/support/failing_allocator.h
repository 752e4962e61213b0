// Replaces the global operator new of the test program that compiles
// failing_allocator.cpp in, so that a test can make one chosen allocation of
// the code under test throw std::bad_alloc. Only the armed thread fails; other
// threads (the client layer's own, if any) allocate normally.
#pragma once

namespace orvtest {

// The allocation `n` from now on this thread (0: the next one) throws
// std::bad_alloc, the ones after it succeed again.
void failAllocationAfter(long n);

// Disarms this thread; true when the armed allocation was reached (and so
// failed).
bool disarmAllocationFailure();

}  // namespace orvtest
