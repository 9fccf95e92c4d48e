// Feeds arbitrary bytes to the event socket's request reading, as any local client may send
// them: the reader ends in one JSON object or an error, and the payload checks answer whatever
// object it returns, never a crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/unique_fd.h"
#include "internal/eventReceiver/payload_check.h"
#include "internal/eventSender/unix_conn.h"

namespace {

using zerla::eventReceiver::KeyKind;
using zerla::eventReceiver::KeyRule;

constexpr KeyRule kRules[] = {{"enableExit", KeyKind::kBool},
                              {"ipAddr", KeyKind::kText},
                              {"masqueradeSubnet", KeyKind::kTextList}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::UniqueFd client(fds[1]);
  auto conn = std::make_shared<zerla::eventSender::UnixConn>(base::UniqueFd(fds[0]));
  // The driver's inputs (64 KiB at most) fit the socket's buffer: the write never waits.
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(client.get(), data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  shutdown(client.get(), SHUT_WR);
  auto request = conn->ReadJSONObject();
  if (!request) return 0;
  if (!request->is_object()) std::abort();
  if (auto it = request->find("data"); it != request->end()) {
    (void)zerla::eventReceiver::CheckPayload(*it, kRules);
  }
  return 0;
}
