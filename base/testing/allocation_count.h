#pragma once

// Counts the allocations that code makes on the calling thread, for tests of paths that must not
// allocate. The count replaces the program's operator new, so it is left out of sanitizer builds,
// whose own allocator checks that would hide.

#include <cstdint>
#include <functional>
#include <optional>

namespace base::testing {

// The operator-new allocations `fn` made on this thread; none in sanitizer builds.
[[nodiscard]] std::optional<int64_t> AllocationsDuring(const std::function<void()>& fn);

}  // namespace base::testing
