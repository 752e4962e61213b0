#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations left before the next one fails on this thread; negative: none
// fails.
thread_local long t_allocationsBeforeFailure = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocationsBeforeFailure >= 0 && t_allocationsBeforeFailure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvtest {

void failAllocationAfter(long n) { t_allocationsBeforeFailure = n; }

bool disarmAllocationFailure() {
  const bool reached = t_allocationsBeforeFailure < 0;
  t_allocationsBeforeFailure = -1;
  return reached;
}

}  // namespace orvtest
