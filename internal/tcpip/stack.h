#pragma once

// A small user-space TCP/IP stack (IPv4, TCP, and UDP for name lookups) behind a packet
// interface: what the stack sends is read with Read(), what arrives is handed over with
// Write(), so a TUN device, a tunnel or an in-memory link carries its packets. Each instance
// owns its addresses, connections and timers; several run side by side.
//
// Threading: every member is thread-safe. One task per instance runs input, timers and output;
// callers block only on their own waits (with their context or deadline). A connection is used
// by one reader and one writer at a time.
// Ownership: connections and listeners may outlive the stack; once it is closed they fail with
// "stack closed".
// Deadlines are instants of the stack's clock (`Options::clock`, the real one by default).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "base/time.h"
#include "internal/dataPlane/forwarding/packet_device.h"
#include "internal/tcpip/wire.h"
#include "internal/util/conn.h"

namespace base {
class Task;
}

namespace zerla::tcpip {

// What a peer can make an instance hold. Reaching a bound is a counted refusal.
struct Limits {
  size_t connections = 256;            // per instance, TIME-WAIT included
  size_t half_open = 64;               // per listener; the oldest is dropped for a new one
  size_t accept_queue = 64;            // per listener
  size_t receive_buffer = 256 * 1024;  // per connection, out-of-order data included
  size_t send_buffer = 256 * 1024;     // per connection
  size_t outbound_packets = 256;       // waiting for Read()
  size_t inbound_packets = 256;        // handed to Write() and not yet handled
};

struct Timing {
  base::Duration initial_rto = base::seconds(1);
  base::Duration min_rto = base::seconds(1);
  base::Duration max_rto = base::seconds(60);
  base::Duration delayed_ack = base::milliseconds(40);
  base::Duration time_wait = base::seconds(60);
  // How long FIN-WAIT-2 waits for the peer's FIN once the application has closed completely.
  base::Duration fin_wait2 = base::seconds(60);
  // Unacknowledged data older than this, counted from its first retransmission, ends the
  // connection with "connection timed out".
  base::Duration user_timeout = base::minutes(2);
  int syn_retries = 6;
};

struct Options {
  std::vector<std::string> local_addresses;  // IPv4 literals
  std::vector<std::string> dns_servers;      // IPv4 literals
  int mtu = 1280;
  Limits limits;
  Timing timing;
  base::Clock* clock = nullptr;    // the real clock when null; outlives the stack
  base::Random* random = nullptr;  // the secure source when null (ISNs, ports, DNS ids)
};

// Counters of one instance; each refusal of input has its own.
struct Stats {
  uint64_t packets_in = 0;   // handed to Write()
  uint64_t packets_out = 0;  // taken by Read()
  uint64_t handled = 0;      // inbound packets the task has finished with
  uint64_t malformed = 0;    // failed a length, version, checksum or option check
  uint64_t fragments = 0;
  uint64_t not_local = 0;  // to an address that is not ours
  uint64_t inbound_full = 0;
  uint64_t outbound_full = 0;
  uint64_t oversized = 0;  // longer than the MTU
  uint64_t resets_sent = 0;
  uint64_t out_of_window = 0;  // segments (RSTs included) outside the receive window
  uint64_t challenge_acks = 0;
  uint64_t half_open_dropped = 0;
  uint64_t accept_queue_full = 0;
  uint64_t connection_limit = 0;
  uint64_t out_of_order_dropped = 0;
  uint64_t retransmits = 0;
  uint64_t fast_retransmits = 0;
  uint64_t timeouts = 0;  // retransmission timer expiries
  uint64_t udp_dropped = 0;
  uint64_t window_probes = 0;
  uint64_t connections = 0;  // currently in the table
  uint64_t buffered = 0;     // bytes held in every connection's buffers
};

class Core;
class Connection;
class ListenerState;

// A TCP connection of the stack.
class Conn final : public util::Conn {
 public:
  Conn(std::shared_ptr<Core> core, std::shared_ptr<Connection> tcb);
  ~Conn() override;  // Close()

  // Reads at least one byte, or 0 once the peer has finished and every byte was read.
  base::Result<size_t> Read(std::span<uint8_t> buf, std::optional<base::Time> deadline) override;
  // Copies at least one byte into the send buffer, blocking while it is full.
  base::Result<size_t> Write(std::span<const uint8_t> data,
                             std::optional<base::Time> deadline) override;
  // Sends FIN after every byte written; reading goes on.
  base::Result<void> CloseWrite();
  // CloseWrite, and whatever arrives afterwards is discarded. Idempotent.
  void Close();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Connection> tcb_;
  bool closed_ = false;
};

class Listener {
 public:
  Listener(std::shared_ptr<Core> core, std::shared_ptr<ListenerState> state);
  ~Listener();  // Close()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks for the next established connection, until `ctx` is done or the listener or the
  // stack closes.
  [[nodiscard]] base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx);
  // Stops listening and resets the connections not yet accepted.
  void Close();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<ListenerState> state_;
};

class Stack final : public forwarding::PacketDevice {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Stack>> Create(Options options);
  ~Stack() override;  // Close()
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The next packet the stack sends; blocks until there is one, `ctx` is done or the stack
  // closes ("stack closed").
  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  // Hands one received packet to the stack. Never blocks: a full input queue drops it, counted.
  base::Result<void> Write(base::ByteSpan packet) override;

  // Opens a TCP connection to `address` (an IPv4 literal) by `deadline` and while `ctx` lasts.
  [[nodiscard]] base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                                         const std::string& address, uint16_t port,
                                                         std::optional<base::Time> deadline);
  // Listens on `port` of every local address (`address` empty) or of one.
  [[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(const std::string& address,
                                                               uint16_t port);
  // An IPv4 literal as it is; a name by one A query to the first DNS server.
  [[nodiscard]] base::Result<Ipv4> Resolve(const base::Context& ctx, const std::string& host,
                                           std::optional<base::Time> deadline);
  // Resolve, then Dial: for util::HTTPClient.
  [[nodiscard]] util::Dialer Dialer();

  // Ends the task and every timer, fails every blocked call with "stack closed", frees the
  // connections. Idempotent.
  void Close();
  [[nodiscard]] Stats GetStats() const;

 private:
  explicit Stack(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::unique_ptr<base::Task> task_;
};

// The error of every call on a closed stack: "stack closed".
[[nodiscard]] const base::Error& StackClosed();

}  // namespace zerla::tcpip
