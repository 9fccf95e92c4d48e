#pragma once

// A yamux session over one reliable byte connection: streams numbered odd by the client and
// even by the server, per-stream flow control, keep-alive and round-trip pings, go-away, and a
// sender that gathers small frames into one write. It runs its own receive, send and keep-alive
// tasks from creation until Close.
// Threading: every call is thread-safe. Blocking: AcceptStream and OpenStream wait; Close waits
// for queued frames to be written (bounded by the write time-out).
// Ownership: the caller owns the session; its destructor closes it. The session owns the
// connection and closes it when it ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/p2p/muxer/yamux/config.h"
#include "p2p-stack/p2p/muxer/yamux/frame.h"
#include "p2p-stack/p2p/muxer/yamux/stream.h"

namespace p2p::yamux {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `memory` (may be empty) gives each new stream the place its memory is accounted in.
  [[nodiscard]] static base::Result<std::shared_ptr<Session>> Server(
      std::shared_ptr<network::RawConn> conn, const Config& config,
      MemoryManagerFactory memory = nullptr);
  [[nodiscard]] static base::Result<std::shared_ptr<Session>> Client(
      std::shared_ptr<network::RawConn> conn, const Config& config,
      MemoryManagerFactory memory = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx);
  // The next inbound stream; fails once the session ended or the peer sent a go-away.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> AcceptStream();
  // Ends the session with `cause`; with `goaway_code` a go-away frame carrying it goes out
  // first. Runs once; later calls return at once.
  base::Result<void> Close(base::Error cause, std::optional<uint32_t> goaway_code);
  [[nodiscard]] bool IsClosed() const { return closed_.IsFired(); }
  [[nodiscard]] const base::Event& ClosedEvent() const { return closed_; }
  // Sends a ping and waits for its answer; the round-trip time.
  [[nodiscard]] base::Result<base::Duration> Ping();
  // The last measured round-trip time; zero before the first measurement.
  [[nodiscard]] base::Duration RTT() const { return base::Duration(rtt_ns_.load()); }
  [[nodiscard]] size_t NumStreams() const;

 private:
  friend class Stream;
  struct PendingPing {
    base::Time sent;
    bool answered = false;
  };

  Session(std::shared_ptr<network::RawConn> conn, const Config& config, bool client,
          MemoryManagerFactory memory);
  void Start();

  // Queues one frame for the send task; false once the session ended.
  bool Send(const Header& h, base::ByteSpan payload = {});
  void RemoveStream(uint32_t id);
  // Marks the session ended and wakes every waiter; false when it already was.
  bool MarkEnded(base::Error err);
  [[nodiscard]] base::Error EndError() const;

  void SendLoop(const base::Context& ctx);
  void ReceiveLoop(const base::Context& ctx);
  void KeepAliveLoop(const base::Context& ctx);
  [[nodiscard]] base::Result<void> HandleFrame(const Header& h);
  [[nodiscard]] base::Result<void> HandleStreamFrame(const Header& h);
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> IncomingStream(const Header& h);
  void HandlePing(const Header& h);
  [[nodiscard]] base::Result<void> ReadFull(std::span<uint8_t> buf);
  [[nodiscard]] base::Result<void> Discard(uint32_t length);
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> NewStream(uint32_t id);

  const std::shared_ptr<network::RawConn> conn_;
  const Config config_;
  const bool client_;
  const MemoryManagerFactory memory_;

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  uint32_t next_id_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  uint32_t inbound_streams_ = 0;
  std::deque<base::Bytes> send_queue_;
  bool send_done_ = false;
  std::optional<base::Error> end_err_;
  std::optional<base::Error> remote_goaway_;
  bool local_goaway_ = false;
  uint32_t next_ping_id_ = 0;
  std::map<uint32_t, PendingPing> pings_;
  base::Event closed_;
  std::atomic<int64_t> rtt_ns_{0};

  // Read buffer in front of the connection when ReadBufSize > 0 (receive task only).
  base::Bytes read_buf_;
  size_t read_pos_ = 0;

  // Last: they run on the members above and are joined first.
  std::optional<base::Task> send_task_;
  std::optional<base::Task> receive_task_;
  std::optional<base::Task> keepalive_task_;
};

}  // namespace p2p::yamux
