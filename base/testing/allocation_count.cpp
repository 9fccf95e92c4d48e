#include "base/testing/allocation_count.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZERLA_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZERLA_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ZERLA_COUNT_ALLOCATIONS
#define ZERLA_COUNT_ALLOCATIONS 1
#endif

namespace base::testing {

#if ZERLA_COUNT_ALLOCATIONS

namespace {

thread_local bool counting = false;
thread_local int64_t allocations = 0;

// Only the operator-new calls of a counting thread count; all go to plain malloc.
void* Allocate(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::optional<int64_t> AllocationsDuring(const std::function<void()>& fn) {
  allocations = 0;
  counting = true;
  fn();
  counting = false;
  return allocations;
}

#else

std::optional<int64_t> AllocationsDuring(const std::function<void()>& /*fn*/) {
  return std::nullopt;
}

#endif

}  // namespace base::testing

#if ZERLA_COUNT_ALLOCATIONS
// The array, no-throw and sized forms of the standard library call these two.
void* operator new(std::size_t n) { return base::testing::Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*n*/) noexcept { std::free(p); }
#endif
