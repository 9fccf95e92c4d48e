#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/netlink/message.h"
#include "base/netlink/socket.h"
#include "base/result.h"

namespace zerla::netlink {

// The size of the nfgenmsg header that starts every netfilter message.
inline constexpr size_t kNfGenHeaderSize = 4;

// A netfilter message of `subsystem` (NFNL_SUBSYS_*) and `type` within it, for protocol family
// `family` (NFPROTO_*), with its nfgenmsg header in place; attributes follow.
[[nodiscard]] MessageBuilder NfMessage(uint8_t subsystem, uint8_t type, uint8_t family,
                                       uint16_t flags);

// The protocol family of a received netfilter message (the first byte of its nfgenmsg).
[[nodiscard]] base::Result<uint8_t> NfFamily(const Message& message);

// Changes to one netfilter subsystem that the kernel applies all together or not at all: the
// messages go out between a batch-begin and a batch-end message in one datagram, every one asks
// for its own acknowledgement, and the first refusal fails the whole commit.
class Batch {
 public:
  explicit Batch(uint8_t subsystem) : subsystem_(subsystem) {}

  // The ruleset generation the queued changes were computed against; the kernel refuses the
  // commit (with ERESTART) when the ruleset has changed since.
  void SetGeneration(uint32_t generation) { generation_ = generation; }

  void Add(base::Bytes message) { messages_.push_back(std::move(message)); }

  // Sends the batch on `socket` (of NETLINK_NETFILTER) and checks every acknowledgement.
  // An empty batch is still sent and committed.
  [[nodiscard]] base::Result<void> Commit(Socket& socket) const;

 private:
  uint8_t subsystem_;
  std::optional<uint32_t> generation_;
  std::vector<base::Bytes> messages_;
};

}  // namespace zerla::netlink
