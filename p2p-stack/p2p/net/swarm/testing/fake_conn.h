#pragma once

// Fake transports, transport connections and multiplexed streams for swarm tests. A FakeConn's
// inbound streams are pushed by the test; its outbound opening succeeds, fails or hangs until
// its context ends.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::swarm::testing {

// Claims it can dial any address, yet both Dial and Listen fail. It serves where a transport must
// exist, be registered or be pointed at, but not where it must connect.
class FakeTransport final : public network::Transport {
 public:
  explicit FakeTransport(bool proxy = false) : proxy_(proxy) {}
  bool CanDial(const multiaddr::Multiaddr& /*addr*/) const override { return true; }
  base::Result<std::shared_ptr<network::CapableConn>> Dial(const base::Context&,
                                                           const multiaddr::Multiaddr&,
                                                           const peer::ID&) override {
    return std::unexpected(base::Error("fake transport does not dial"));
  }
  base::Result<std::shared_ptr<network::Listener>> Listen(const multiaddr::Multiaddr&) override {
    return std::unexpected(base::Error("fake transport does not listen"));
  }
  // The code is the same for each instance, so a second FakeTransport added to one swarm is
  // refused as a duplicate.
  std::vector<int> Protocols() const override { return {6}; }
  bool Proxy() const override { return proxy_; }

 private:
  bool proxy_;
};

// Reads fail with ErrReset at once, while writes, half-closes and deadlines succeed without
// effect. Only resets leave a trace.
class FakeStream final : public network::MuxedStream {
 public:
  base::Result<void> Close() override;
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Reset() override;
  base::Result<void> ResetWithError(network::StreamErrorCode code) override;
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  // Reports the full length as written although the data is dropped, so a caller that loops until
  // everything is sent finishes after one call.
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }

  [[nodiscard]] bool WasReset() const { return reset_; }
  // The code of ResetWithError, or 0.
  [[nodiscard]] network::StreamErrorCode ResetCode() const { return code_; }

 private:
  // Atomic because the code under test may reset the stream on one thread while the test polls
  // WasReset() on another.
  std::atomic<bool> reset_ = false;
  std::atomic<network::StreamErrorCode> code_ = 0;
};

struct FakeConnOptions {
  // The peer the connection claims to be authenticated as, returned by RemotePeer().
  peer::ID remote{};
  // Surfaces as Stats.Limited in Stat().
  bool limited = false;
  // The default runs for each options object that does not set this field, so such connections do
  // not share a transport. It must not be null, since Transport() dereferences it.
  std::shared_ptr<network::Transport> transport = std::make_shared<FakeTransport>();
  // Returned by Close and CloseWithError.
  std::optional<base::Error> closeError = std::nullopt;
  // OpenStream waits until its context ends.
  bool hangOpen = false;
};

// Moves one way, from open to closed. Once closed, new opens fail with ErrReset unless hangOpen
// holds them, and a waiting AcceptStream is released.
class FakeConn : public network::CapableConn, public network::ConnStat {
 public:
  explicit FakeConn(FakeConnOptions opts) : opts_(std::move(opts)) {}

  // Hands one inbound stream to the swarm's accept task; false when the connection is closed.
  bool PushInbound(std::shared_ptr<network::MuxedStream> s);
  // Counts calls rather than state changes: two closes give 2, which lets a test detect a double
  // close.
  [[nodiscard]] int Closes() const { return closes_; }
  // Reads 0 both before a close and after a plain Close(), so check Closes() to tell the two
  // apart.
  [[nodiscard]] network::ConnErrorCode LastCloseCode() const { return code_; }

  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override;
  // Shares the path of CloseWithError so that the count, the flag and the inbound channel stay in
  // step whichever way the connection is closed.
  base::Result<void> Close() override { return CloseWithError(0); }
  base::Result<void> CloseWithError(network::ConnErrorCode code) override;
  network::ConnectionState ConnState() const override { return {}; }
  bool IsClosed() const override { return closed_; }
  multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  peer::ID LocalPeer() const override { return {}; }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(const base::Context& ctx) override;
  multiaddr::Multiaddr RemoteMultiaddr() const override { return {}; }
  peer::ID RemotePeer() const override { return opts_.remote; }
  crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  std::shared_ptr<network::ConnScope> Scope() const override;
  // The reference stays valid only as long as the transport does. A transport pointer that does
  // not own, as DialTransport passes, needs the transport to outlive this connection.
  network::Transport& Transport() const override { return *opts_.transport; }
  network::ConnStats Stat() const override;

 private:
  FakeConnOptions opts_;
  // Holds pushed streams until AcceptStream takes them, so a test can push before anyone is
  // accepting.
  base::Chan<std::shared_ptr<network::MuxedStream>> inbound_{16};
  std::atomic<bool> closed_ = false;
  std::atomic<int> closes_ = 0;
  std::atomic<network::ConnErrorCode> code_ = 0;
};

// A transport connection that also carries datagrams; it records what it was sent.
class FakeDatagramConn final : public FakeConn, public network::DatagramConn {
 public:
  using FakeConn::FakeConn;
  // Only advertised: SendDatagram does not compare payloads with it and records longer ones whole.
  int MaxDatagramSize() const override { return 1280; }
  // Returns the same three bytes on each call without waiting or looking at the context, so a loop
  // that reads until an error does not end by itself.
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override;
  base::Result<void> SendDatagram(base::ByteSpan payload) override;
  base::Result<void> SetDatagramReadDeadline(std::optional<base::Time>) override { return {}; }
  [[nodiscard]] std::vector<base::Bytes> Sent() const;

 private:
  // Guards sent_, which senders append to while a test copies it. It is mutable so that the const
  // Sent() can lock it.
  mutable base::Mutex mu_;
  std::vector<base::Bytes> sent_;
};

}  // namespace p2p::swarm::testing
