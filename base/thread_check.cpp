/*
 * Names the offending call on stderr, then aborts; built only with live debug checks.
 */
#include "base/thread_check.h"

#include <cstdio>
#include <cstdlib>

namespace base {

#if ZERLA_DEBUG_CHECKS_LIVE
void ThreadCheckFailed(const char* what) {
  std::fprintf(stderr, "BUG: %s called off its owning thread\n", what);
  std::abort();
}
#endif

}  // namespace base
