/*
 * Builds netfilter messages and sends queued changes as one batch. Both NfMessage and
 * Batch::Commit start their messages through the same header helper. Commit wraps copies of the
 * queued messages between a begin and an end message, exchanges them in one call, and checks the
 * acknowledgements of the changes.
 */
#include "base/netlink/nfnetlink.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <fmt/format.h>

namespace zerla::netlink {

namespace {

// res_id travels in network byte order. Ordinary messages leave it 0, while the batch begin and
// end messages use it to name the subsystem.
MessageBuilder WithNfGenHeader(uint16_t type, uint16_t flags, uint8_t family, uint16_t res_id) {
  nfgenmsg header{};
  header.nfgen_family = family;
  header.version = NFNETLINK_V0;
  header.res_id = htons(res_id);
  MessageBuilder builder(type, flags);
  builder.FixedHeader(header);
  return builder;
}

}  // namespace

MessageBuilder NfMessage(uint8_t subsystem, uint8_t type, uint8_t family, uint16_t flags) {
  // The subsystem takes the high byte: subsystem 0x0a and type 0x06 give 0x0a06.
  return WithNfGenHeader(static_cast<uint16_t>((subsystem << 8) | type),
                         static_cast<uint16_t>(NLM_F_REQUEST | flags), family, 0);
}

base::Result<uint8_t> NfFamily(const Message& message) {
  if (message.payload.size() < kNfGenHeaderSize) {
    return std::unexpected(base::Error(fmt::format("netfilter message: need {} bytes, have {}",
                                                   kNfGenHeaderSize, message.payload.size())));
  }
  return message.payload[0];
}

base::Result<void> Batch::Commit(Socket& socket) const {
  MessageBuilder begin =
      WithNfGenHeader(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, AF_UNSPEC, subsystem_);
  if (generation_) begin.PutU32Be(NFNL_BATCH_GENID, *generation_);

  std::vector<base::Bytes> datagram;
  datagram.push_back(std::move(begin).Finish());
  for (const base::Bytes& message : messages_) {
    // The flags go on a copy, so the queued messages stay as added and Commit can be const.
    base::Bytes copy = message;
    AddFlags(copy, NLM_F_REQUEST | NLM_F_ACK);
    datagram.push_back(std::move(copy));
  }
  datagram.push_back(
      WithNfGenHeader(NFNL_MSG_BATCH_END, NLM_F_REQUEST, AF_UNSPEC, subsystem_).Finish());

  // Holds one number per message in sending order, begin and end included. An empty batch
  // therefore has two, and trimming both ends leaves nothing to check.
  std::vector<uint32_t> seqs;
  auto replies = socket.Exchange(datagram, seqs);
  if (!replies) return std::unexpected(replies.error());
  // Only the changes ask for acknowledgements; an error on the begin message (a stale
  // generation, say) is still reported and caught by CheckAcks.
  std::vector<uint32_t> acked(seqs.begin() + 1, seqs.end() - 1);
  return CheckAcks(*replies, acked);
}

}  // namespace zerla::netlink
