// Feeds arbitrary bytes to the event socket's request reading, as any local client may send
// them, through the server's own limits: the reader ends in one JSON object or an error, and the
// payload checks answer whatever object it returns, never a crash. The refusals of each bound
// seen are reported at the end, so a corpus that no longer reaches one shows.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/task.h"
#include "base/unique_fd.h"
#include "internal/eventReceiver/event_server.h"
#include "internal/eventReceiver/payload_check.h"
#include "internal/eventSender/unix_conn.h"

namespace {

using zerla::eventReceiver::KeyKind;
using zerla::eventReceiver::KeyRule;
using Bound = zerla::eventSender::LimitExceeded::Bound;

constexpr KeyRule kRules[] = {{"enableExit", KeyKind::kBool},
                              {"ipAddr", KeyKind::kText},
                              {"masqueradeSubnet", KeyKind::kTextList}};

std::atomic<uint64_t> refusals[3];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::UniqueFd client(fds[1]);
  auto conn = std::make_shared<zerla::eventSender::UnixConn>(base::UniqueFd(fds[0]));
  {
    // A seed past the byte bound does not fit the socket's buffer: written while it is read,
    // until the reader stops and closes its end.
    base::Task writer(
        [fd = client.get(), data, size](const base::Context&) {
          for (size_t done = 0; done < size;) {
            const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
          }
          shutdown(fd, SHUT_WR);
        },
        base::TaskOptions{.name = "fuzz-writer"});
    auto request = conn->ReadJSONObject(zerla::eventReceiver::kRequestLimits);
    conn.reset();  // ends the writer's wait
    if (!request) {
      if (const auto* refused = request.error().As<zerla::eventSender::LimitExceeded>()) {
        ++refusals[static_cast<int>(refused->bound)];
      }
      return 0;
    }
    if (!request->is_object()) std::abort();
    if (auto it = request->find("data"); it != request->end()) {
      (void)zerla::eventReceiver::CheckPayload(*it, kRules);
    }
  }
  return 0;
}

extern "C" void FuzzTargetTearDown() {
  std::fprintf(stderr, "event_request_fuzz: refused by bytes %lu, depth %lu, values %lu\n",
               static_cast<unsigned long>(refusals[static_cast<int>(Bound::kBytes)].load()),
               static_cast<unsigned long>(refusals[static_cast<int>(Bound::kDepth)].load()),
               static_cast<unsigned long>(refusals[static_cast<int>(Bound::kValues)].load()));
}
