#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/buffer_pool.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/endpoint.h"
#include "base/event.h"
#include "base/sync.h"
#include "quic/sys_conn.h"

namespace quic::testing {

// A socket that hands the Transport the datagrams and read errors a test scripts and records
// what is written. Offers rawConn itself, so the Transport uses it unwrapped. A read deadline
// that has come makes the read fail with base::kDeadlineExceeded, as a real socket's does.
class ScriptedConn final : public PacketConn, public rawConn {
 public:
  struct Write {
    base::Bytes data;
    base::Endpoint to{};
  };

  // Received datagrams live in buffers of `pool` (the process's pool when none is given), which
  // outlives the connection.
  explicit ScriptedConn(base::Endpoint local = {}, base::BufferPool* pool = nullptr)
      : local_(local), pool_(pool != nullptr ? *pool : base::SharedBufferPool()) {}

  // A later read returns this datagram from `from`; waits while 4096 are unread.
  void Deliver(base::ByteSpan data, const base::Endpoint& from);
  // The next read fails with `err`.
  void Fail(base::Error err);
  [[nodiscard]] std::vector<Write> Writes() const;
  // Packet writes wait, until ReleaseWrites, once they have counted themselves as started.
  void HoldWrites();
  void ReleaseWrites();
  [[nodiscard]] int WritesStarted() const;

  base::Result<void> Close() override { return {}; }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return local_; }
  base::Result<void> SetReadDeadline(base::Time deadline) override;
  // PacketConn: unused by the Transport.
  base::Result<size_t> ReadFrom(std::span<uint8_t>, base::Endpoint&) override;
  base::Result<size_t> WriteTo(std::span<const uint8_t> b, const base::Endpoint& to) override;
  base::Result<void> SetReadBuffer(int) override { return {}; }
  base::Result<void> SetWriteBuffer(int) override { return {}; }
  // rawConn.
  base::Result<receivedPacket> ReadPacket() override;
  base::Result<size_t> WritePacket(std::span<const uint8_t> b, const base::Endpoint& addr,
                                   base::Bytes& oob, uint16_t gso_size, protocol::ECN ecn) override;
  [[nodiscard]] connCapabilities capabilities() const override { return {}; }

 private:
  base::Endpoint local_;
  base::BufferPool& pool_;
  base::Chan<base::Result<receivedPacket>> reads_{4096};
  mutable base::Mutex mu_;
  std::pair<base::Context, base::CancelFunc> deadline_ = base::WithCancel(base::Background());
  std::vector<Write> writes_;
  std::shared_ptr<base::Event> held_;  // set while writes are held
  int writes_started_ = 0;
};

}  // namespace quic::testing
