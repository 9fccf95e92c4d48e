#pragma once

// multistream-select 1.0.0: agreeing on one protocol over a fresh byte connection. Every message
// is an unsigned-varint length, the text and "\n"; both sides first exchange the header
// "/multistream/1.0.0", then the initiator proposes protocols one by one and the responder echoes
// the one it takes or answers "na".
// Threading: the calls block on the connection; one negotiation per connection at a time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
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

// The responder's side: knows a set of protocols and takes the first proposal among them.
class Muxer {
 public:
  void AddHandler(protocol::ID id) { protocols_.push_back(std::move(id)); }
  [[nodiscard]] std::span<const protocol::ID> Protocols() const { return protocols_; }

  // Answers proposals until one is known; returns it after echoing it.
  [[nodiscard]] base::Result<protocol::ID> Negotiate(network::RawConn& conn) const;

 private:
  std::vector<protocol::ID> protocols_;
};

}  // namespace p2p::multistream
