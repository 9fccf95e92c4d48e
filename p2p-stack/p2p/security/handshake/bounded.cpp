#include "p2p-stack/p2p/security/handshake/bounded.h"

#include "base/event.h"
#include "base/select.h"
#include "base/task.h"
#include "p2p-stack/core/crypto/handle_panic.h"

namespace p2p::handshake {

base::Result<void> RunBounded(const base::Context& ctx, network::RawConn& conn,
                              std::string_view operation,
                              const std::function<base::Result<void>()>& handshake) {
  base::Event done;
  base::Result<void> result;
  // Peers start handshakes: a refused thread fails this one instead of the process.
  auto task = base::Task::Start(
      [&](const base::Context&) {
        // Nothing thrown on the handshake task may reach the caller's thread.
        result = crypto::Guarded(operation, handshake);
        done.Fire();
      },
      {.name = "handshake", .stack_size = 1024 * 1024});
  if (!task) return std::unexpected(task.error());
  base::Select(ctx).OnEvent(done, [] {}).Wait();
  if (!done.IsFired()) {
    (void)conn.Close();
    (*task)->Join();
    return std::unexpected(*ctx.Err());
  }
  return result;
}

}  // namespace p2p::handshake
