#pragma once

// How deep the threads of one name have reached into their stacks: the resident part of the
// mapping that holds each one's stack pointer. A stack page becomes resident when it is first
// touched and stays so while the thread lives, so this is each thread's deepest path so far
// (with its thread-local storage, which sits at the top of the same mapping).
// Linux only: the stack pointer of a blocked thread comes from /proc/self/task/<tid>/syscall.

#include <cstddef>
#include <string_view>

namespace base::testing {

struct StackUse {
  int threads = 0;     // of that name, whose stack could be found
  size_t deepest = 0;  // bytes, the largest of them
  size_t mapping = 0;  // bytes, the size of that thread's stack mapping
};

[[nodiscard]] StackUse ThreadStackUse(std::string_view thread_name);

}  // namespace base::testing
