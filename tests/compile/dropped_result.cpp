// Compiled by the compile checks only, never linked. Each DROP_* macro drops a base::Result one
// way and must not compile; with none defined, every Result is used and the file must compile.
#include <functional>
#include <tuple>

#include "base/result.h"

namespace {

// No [[nodiscard]] of their own: the type alone must make dropping them an error.
base::Result<void> Open() { return {}; }
base::Result<int> Parse() { return 1; }

class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<void> Close() = 0;
};

class FakeConn final : public Conn {
 public:
  base::Result<void> Close() override { return std::unexpected(base::Error("closed twice")); }
};

}  // namespace

int main() {
  FakeConn fake;
  Conn& conn = fake;
  std::function<base::Result<void>()> callback = Open;
#if defined(DROP_FUNCTION)
  Open();
#elif defined(DROP_VALUE)
  Parse();
#elif defined(DROP_VIRTUAL)
  conn.Close();
#elif defined(DROP_CALLBACK)
  callback();
#else
  if (!Open()) return 1;
  const int parsed = Parse().value_or(0);
  std::ignore = conn.Close();  // the spelled-out discard stays possible
  return callback().has_value() ? parsed - 1 : 1;
#endif
}
