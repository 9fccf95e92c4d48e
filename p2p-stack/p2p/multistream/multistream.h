#pragma once

// multistream-select 1.0.0: agreeing on one protocol over a fresh byte connection. Every message
// is an unsigned-varint length, the text and "\n"; both sides first exchange the header
// "/multistream/1.0.0", then the initiator proposes protocols one by one and the responder echoes
// the one it takes or answers "na".
// Threading: the calls block on the connection; one negotiation per connection at a time. A
// Muxer's table may change while negotiations run: each proposal is looked up under its lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/protocol/id.h"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolID = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// The longest message accepted, "\n" included; protocol IDs are short, so anything longer is a
// broken or hostile peer and never an allocation of its choosing.
inline constexpr size_t kMaxMessageSize = 1024;

// "protocols not supported": the responder refused every proposal.
extern const base::Error& ErrNotSupported;
// "message too large"
extern const base::Error& ErrMessageTooLarge;

// The wire form of one message.
[[nodiscard]] base::Bytes EncodeMessage(std::string_view text);

// Reads exactly one message (no byte beyond it) and returns its text without "\n".
[[nodiscard]] base::Result<std::string> ReadMessage(network::RawConn& conn);

// The initiator's side: proposes `protocols` in order and returns the first one the responder
// takes. The header and the first proposal go out together.
[[nodiscard]] base::Result<protocol::ID> SelectOneOf(std::span<const protocol::ID> protocols,
                                                     network::RawConn& conn);
// The same over a stream.
[[nodiscard]] base::Result<protocol::ID> SelectOneOf(std::span<const protocol::ID> protocols,
                                                     network::MuxedStream& stream);

// The initiator's side without a round trip, for a protocol the peer is known to speak: the
// header and the proposal go out with the first write (or Flush), and the answers are read
// before the first read returns data, so a refusal fails that read (ErrNotSupported).
// Threading: one reader and one writer may run at once, as on the stream itself.
// Ownership: `stream` outlives the client.
class LazyClientConn {
 public:
  LazyClientConn(network::MuxedStream& stream, protocol::ID proto)
      : stream_(stream), proto_(std::move(proto)) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf);
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data);
  // Flushes, then closes the stream.
  base::Result<void> Close();
  // Sends the header and the proposal unless a write has sent them already.
  base::Result<void> Flush();

 private:
  // Writes the proposal, followed by `data`, once; plain writes of `data` afterwards.
  [[nodiscard]] base::Result<void> writeOnce(std::span<const uint8_t> data);
  // The header and the echo of the proposal, or why the peer refused.
  [[nodiscard]] base::Result<void> readAnswers();

  network::MuxedStream& stream_;
  const protocol::ID proto_;
  base::Mutex writeMu_;
  bool proposed_ = false;
  base::Mutex readMu_;
  // The outcome of reading the answers, once read.
  std::optional<base::Result<void>> answered_;
};

// The responder's side, and a host's protocol switch: a table of protocols, each with its
// handler (none where only the choice matters, as for secure channels), taking a proposal equal
// to its ID or, when it has a match function, one that function accepts. The first entry that
// takes a proposal wins; registering an ID again replaces its entry in place.
class Muxer final : public host::Switch {
 public:
  void AddHandler(const protocol::ID& proto, host::HandlerFunc handler) override;
  void AddHandlerWithFunc(const protocol::ID& proto, host::MatchFunc match,
                          host::HandlerFunc handler) override;
  // Negotiates, then runs the chosen handler on the stream and returns its result.
  base::Result<void> Handle(std::shared_ptr<network::Stream> stream) override;
  [[nodiscard]] base::Result<Negotiated> Negotiate(
      const std::shared_ptr<network::Stream>& stream) override;
  // Answers proposals until one is taken; returns it, with its handler, after echoing it.
  [[nodiscard]] base::Result<Negotiated> Negotiate(network::RawConn& conn) const;
  // The registered IDs, in registration order.
  [[nodiscard]] protocol::IDs Protocols() const override;
  // Removing an ID that was never added does nothing.
  void RemoveHandler(const protocol::ID& proto) override;

 private:
  struct Entry {
    protocol::ID proto;
    host::MatchFunc match;
    host::HandlerFunc handler;
  };
  // The entry that takes `proposal`, copied out of the table.
  [[nodiscard]] std::optional<Entry> find(const protocol::ID& proposal) const;

  mutable base::RWMutex mu_;
  std::vector<Entry> handlers_;
};

}  // namespace p2p::multistream
