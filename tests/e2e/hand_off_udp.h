#pragma once

// A UDP socket with a loop thread of its own that does all its reads and writes, handing
// datagrams to and from the application's threads through signals and locked queues, as a QUIC
// connection's run loop hands its DATAGRAM payloads: the structure of a connection without its
// protocol. The QUIC benchmarks echo over it to show what that structure costs by itself.
// Threading: Send and Receive are thread-safe; one loop thread per socket, joined by the
// destructor.

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/unique_fd.h"

namespace e2e::bench {

// A datagram and the address it came from or goes to (empty on a connected socket).
struct AddressedDatagram {
  base::Bytes payload;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
};

class HandOffUdp {
 public:
  // Starts the loop on `fd`, which it owns from then on.
  [[nodiscard]] static base::Result<std::unique_ptr<HandOffUdp>> Start(base::UniqueFd fd);
  ~HandOffUdp();
  HandOffUdp(const HandOffUdp&) = delete;
  HandOffUdp& operator=(const HandOffUdp&) = delete;

  // Queues a datagram for the loop to send.
  void Send(AddressedDatagram datagram);
  // The next datagram the loop read; waits for one, or for ctx.
  [[nodiscard]] base::Result<AddressedDatagram> Receive(const base::Context& ctx);

 private:
  explicit HandOffUdp(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void Loop();
  void ReadAll();
  void SendAll();

  base::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  base::Signal wake_;  // the loop's: something to send, or stop
  base::Signal rcvd_;  // the application's: something was read
  base::Mutex mu_;
  std::deque<AddressedDatagram> received_;
  std::deque<AddressedDatagram> outgoing_;
  std::thread loop_;
};

}  // namespace e2e::bench
