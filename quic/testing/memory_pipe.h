#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/time.h"
#include "quic/packet_handler.h"
#include "quic/send_conn.h"
#include "quic/sys_conn.h"

namespace quic::testing {

// What the pipe does to the datagrams of one direction. Decisions come from a generator seeded
// with `seed`, so the n-th datagram of a direction always meets the same fate.
struct PipeScript {
  double loss = 0;       // share of datagrams dropped
  double duplicate = 0;  // share delivered twice
  double reorder = 0;    // share held back by `reorder_delay`, so that later ones overtake them
  base::Duration delay{};
  base::Duration reorder_delay = base::Duration(std::chrono::milliseconds(2));
  uint64_t seed = 1;
};

enum class PipeDirection : uint8_t { kClientToServer, kServerToClient };

// A datagram as it left one side.
struct PipeDatagram {
  base::Bytes data;
  base::Endpoint from{};
  base::Endpoint to{};
  bool probe = false;  // written with WriteTo, past the send queue
};

// Two sendConns joined in memory: what one side writes arrives at the other side's
// handlePacket, after the direction's script has dropped, duplicated, delayed or reordered it.
// Delayed datagrams are delivered on `clock`'s timer thread (or by advancing a ManualClock);
// undelayed ones on the writer's thread. Thread-safe. Datagrams written before a receiver is set,
// or after Close, are dropped.
class MemoryPacketPipe {
 public:
  MemoryPacketPipe(const base::Endpoint& client_addr, const base::Endpoint& server_addr,
                   connCapabilities capabilities = {.DF = true},
                   base::Clock& clock = base::RealClock());
  ~MemoryPacketPipe();
  MemoryPacketPipe(const MemoryPacketPipe&) = delete;
  MemoryPacketPipe& operator=(const MemoryPacketPipe&) = delete;

  // The client's sending view: its writes go to the server.
  [[nodiscard]] std::shared_ptr<sendConn> ClientConn();
  [[nodiscard]] std::shared_ptr<sendConn> ServerConn();
  void SetClient(std::shared_ptr<packetHandler> client);
  void SetServer(std::shared_ptr<packetHandler> server);
  void SetScript(PipeDirection dir, PipeScript script);
  // The client's datagrams come from `addr` from now on (a NAT rebinding); datagrams to it
  // still reach the client.
  void SetClientAddr(const base::Endpoint& addr);
  // Every datagram written in `dir` so far, dropped ones included.
  [[nodiscard]] std::vector<PipeDatagram> Written(PipeDirection dir) const;
  // Stops all delivery and lets go of both receivers.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<sendConn> client_conn_;
  std::shared_ptr<sendConn> server_conn_;
};

// An IPv4 socket address, for tests.
[[nodiscard]] base::Endpoint Addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

}  // namespace quic::testing
