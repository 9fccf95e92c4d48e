#pragma once

// A UDP socket with a loop task of its own that does all its reads and writes, handing datagrams
// to and from the application's threads through a connection's own datagram queue, as a QUIC
// connection's run loop hands its DATAGRAM payloads: the structure of a connection without its
// protocol. The QUIC benchmarks echo over it to show what that structure costs by itself.
// Threading: Send and Receive are thread-safe; the destructor ends and joins the loop.

#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "quic/datagram_queue.h"

namespace e2e::bench {

class HandOffUdp {
 public:
  // Starts the loop on `fd`, which it owns from then on. The socket is connected to the sender
  // of the first datagram it reads, as a connection's path socket is to its peer.
  [[nodiscard]] static base::Result<std::unique_ptr<HandOffUdp>> Start(base::UniqueFd fd);
  ~HandOffUdp();
  HandOffUdp(const HandOffUdp&) = delete;
  HandOffUdp& operator=(const HandOffUdp&) = delete;

  // Queues a datagram for the loop to send.
  [[nodiscard]] base::Result<void> Send(base::ByteSpan payload);
  // The next datagram the loop read; waits for one, or for ctx.
  [[nodiscard]] base::Result<base::Bytes> Receive(const base::Context& ctx);

 private:
  explicit HandOffUdp(base::UniqueFd fd);
  void Loop(const base::Context& ctx);
  void ReadAll();
  void SendAll();

  base::UniqueFd fd_;
  bool connected_ = false;  // the loop's: to the first sender
  base::Signal wake_;       // the loop's: something to send, or the end
  quic::datagramQueue queue_;
  std::unique_ptr<base::Task> loop_;
};

}  // namespace e2e::bench
