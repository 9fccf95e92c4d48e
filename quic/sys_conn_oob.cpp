/*
 * Sends and receives UDP datagrams with control messages for ECN, packet info and segment size.
 * newConn switches on the socket options and records what works in the capabilities, which then
 * steer oobConn. Reads fill a batch of records and hand them out one per call; a record merged by
 * receive offload is first cut into its datagrams. Writes append control messages to the caller's
 * bytes and take them off again. ParseControlMessages and OOB are the two directions of packet
 * info: the address a packet arrived on can become the source of the reply.
 */
#include "quic/sys_conn_oob.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/sync.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/std_log.h"
#include "quic/packet_buffer.h"

namespace quic {
namespace {

// These are the sizes of the kernel's in_pktinfo and in6_pktinfo. The parsers below read fields at
// fixed offsets, so a body of another size must be refused.
constexpr size_t kInPktinfoSize = 12;
constexpr size_t kIn6PktinfoSize = 20;

// Appends one control message to `oob` (which takes the aligned CMSG_SPACE of it).
void AppendCmsg(base::Bytes& oob, int level, int type, const void* data, size_t len) {
  const size_t offset = oob.size();
  // The stored length excludes the padding, while the buffer grows by the padded size so that the
  // next header is aligned. On 64-bit Linux a 2-byte segment size has cmsg_len 18 and takes 24
  // bytes.
  oob.resize(offset + CMSG_SPACE(len), 0);
  cmsghdr header{};
  header.cmsg_level = level;
  header.cmsg_type = type;
  header.cmsg_len = CMSG_LEN(len);
  std::memcpy(oob.data() + offset, &header, sizeof(header));
  std::memcpy(oob.data() + offset + CMSG_LEN(0), data, len);
}

in6_addr IPv6Of(const base::Endpoint& addr) {
  in6_addr ip{};
  if (addr.Family() == AF_INET6) std::memcpy(&ip, addr.IPBytes().data(), sizeof(ip));
  return ip;
}

// An IPv4-mapped IPv6 address counts as IPv4, because such packets leave with an IPv4 header.
bool IsIPv4Destination(const base::Endpoint& addr) {
  return addr.Family() == AF_INET || addr.IsV4Mapped();
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::once_flag invalid_v4_pktinfo_once;
std::once_flag invalid_v6_pktinfo_once;

void ParsePktinfo4(std::span<const uint8_t> body, PacketInfo& info) {
  // A body of the wrong size leaves `info` as it was; the packet itself is still delivered, and
  // the problem is logged once per process.
  if (body.size() != kInPktinfoSize) {
    std::call_once(invalid_v4_pktinfo_once, [&] {
      utils::StdLog(fmt::format(
          "Received invalid IPv4 packet info control message: {}. This should never occur, "
          "please open a new issue and include details about the architecture.",
          Hex(body)));
    });
    return;
  }
  info = PacketInfo{};
  std::memcpy(&info.if_index, body.data(), 4);
  // Bytes 8 to 11 hold the destination address from the packet's header; bytes 4 to 7 hold the
  // local address the kernel chose, which is not used here.
  info.addr = *base::Endpoint::FromBytes(body.subspan(8, 4), 0);
}

void ParsePktinfo6(std::span<const uint8_t> body, PacketInfo& info) {
  if (body.size() != kIn6PktinfoSize) {
    std::call_once(invalid_v6_pktinfo_once, [&] {
      utils::StdLog(fmt::format(
          "Received invalid IPv6 packet info control message: {}. This should never occur, "
          "please open a new issue and include details about the architecture.",
          Hex(body)));
    });
    return;
  }
  info = PacketInfo{};
  // In the IPv6 layout the address comes first, in 16 bytes, and the interface index follows.
  std::memcpy(&info.if_index, body.data() + 16, 4);
  in6_addr addr{};
  std::memcpy(&addr, body.data(), 16);
  // A mapped address is reduced to its last four bytes, so info.addr becomes plain IPv4 and OOB
  // will build an IPv4 message for the reply.
  info.addr = *base::Endpoint::FromBytes(
      IN6_IS_ADDR_V4MAPPED(&addr) ? body.subspan(12, 4) : body.first(16), 0);
}

class oobConn final : public rawConn {
 public:
  oobConn(std::shared_ptr<OOBCapablePacketConn> conn, connCapabilities cap)
      : conn_(std::move(conn)), cap_(cap) {
    // These pointers refer to the object's own arrays and are set once. Only buffers and lengths
    // change per batch, so the object must stay where it was built.
    for (size_t i = 0; i < kBatchSize; ++i) {
      msghdr& hdr = messages_[i].msg_hdr;
      hdr.msg_name = names_[i].Addr();
      hdr.msg_iov = &iovecs_[i];
      hdr.msg_iovlen = 1;
      hdr.msg_control = controls_[i].data();
    }
  }

  base::Result<void> Close() override { return conn_->Close(); }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  base::Result<void> SetReadDeadline(base::Time deadline) override {
    return conn_->SetReadDeadline(deadline);
  }
  [[nodiscard]] connCapabilities capabilities() const override { return cap_; }
  // Both levels count: datagrams left from a split record and records left in the batch.
  [[nodiscard]] bool Buffered() const override {
    return split_pos_ < split_.size() || read_pos_ < batch_len_;
  }

  base::Result<receivedPacket> ReadPacket() override {
    // Split datagrams go first; moving to the next record earlier would clear those still waiting.
    if (split_pos_ < split_.size()) return std::move(split_[split_pos_++]);
    // A merged record can be far larger than one packet, so receive offload needs the bigger
    // buffers.
    const size_t record_size = cap_.GRO ? kGROBufferSize : kPacketBufferSize;
    if (read_pos_ == batch_len_) {
      // Records handed out gave their buffers away; a failed read keeps the others' buffers.
      for (size_t i = 0; i < kBatchSize; ++i) {
        if (!buffers_[i]) buffers_[i] = base::SharedBufferPool().Get(record_size);
        (void)buffers_[i].SetLen(record_size);
        iovecs_[i] = {buffers_[i].Data().data(), record_size};
        // The kernel overwrites both lengths with what it used, so they have to be restored to
        // full capacity before each batch.
        messages_[i].msg_hdr.msg_namelen = base::SockAddrBuffer::Capacity();
        messages_[i].msg_hdr.msg_controllen = kControlBufferSize;
        messages_[i].msg_len = 0;
      }
      // Emptying the batch before the read means that a failed read leaves nothing to hand out,
      // and the next call simply reads again.
      read_pos_ = 0;
      batch_len_ = 0;
      auto n = conn_->ReadBatch(messages_, 0);
      if (!n) return std::unexpected(n.error());
      if (*n <= 0) return std::unexpected(base::Error("batch read returned no datagram"));
      batch_len_ = static_cast<uint8_t>(*n);
    }
    // The record counts as consumed from here on. If its control messages are malformed, the call
    // fails, its buffer stays for reuse and the next call goes on with the following record.
    const size_t i = read_pos_++;
    const mmsghdr& msg = messages_[i];
    receivedPacket packet;
    // A sender address that cannot be converted becomes an empty endpoint; the packet is still
    // returned.
    packet.remote_addr = names_[i].ToEndpoint(msg.msg_hdr.msg_namelen).value_or(base::Endpoint());
    packet.rcv_time = base::Time::clock::now();
    uint16_t segment_size = 0;
    if (auto parsed = ParseControlMessages(
            std::span<const uint8_t>(controls_[i].data(), msg.msg_hdr.msg_controllen), packet.ecn,
            packet.info, &segment_size);
        !parsed) {
      return std::unexpected(parsed.error());
    }
    if (cap_.GRO)
      return Split(std::move(packet), buffers_[i].Data().first(msg.msg_len), segment_size);
    // Without offload the buffer goes to the packet without a copy, and the empty slot is refilled
    // before the next batch.
    base::Buffer buffer = std::move(buffers_[i]);
    (void)buffer.SetLen(msg.msg_len);
    packet.data = buffer.Data();
    packet.buffer = std::move(buffer);
    return packet;
  }

  base::Result<size_t> WritePacket(std::span<const uint8_t> b, const base::Endpoint& addr,
                                   base::Bytes& oob, uint16_t gso_size,
                                   protocol::ECN ecn) override {
    const size_t caller_len = oob.size();
    // The caller must check the capability first: asking for segments without it is a programming
    // error and panics.
    if (gso_size > 0) {
      if (!cap_.GSO) protocol::Panic("GSO disabled");
      AppendCmsg(oob, IPPROTO_UDP, UDP_SEGMENT, &gso_size, sizeof(gso_size));
    }
    AppendECN(oob, addr, ecn);
    auto n = conn_->WriteMsgUDP(b, oob, addr);
    // The length is restored on success and failure alike, so the next write does not carry this
    // packet's messages.
    oob.resize(caller_len);
    return n;
  }

  // One sendmmsg per kWriteBatch packets, all with the same control bytes; the message headers
  // live on the stack, since writes may come from several tasks.
  base::Result<size_t> WritePackets(std::span<const base::ByteSpan> packets,
                                    const base::Endpoint& addr, base::Bytes& oob,
                                    protocol::ECN ecn) override {
    const size_t caller_len = oob.size();
    // All headers below point into `oob`, so it has to reach its final size before the loop; a
    // later append could move its storage.
    AppendECN(oob, addr, ecn);
    base::ScopeExit restore([&] { oob.resize(caller_len); });
    std::array<mmsghdr, kWriteBatch> msgs{};
    std::array<iovec, kWriteBatch> iovs{};
    size_t sent = 0;
    while (sent < packets.size()) {
      const size_t n = std::min(kWriteBatch, packets.size() - sent);
      for (size_t i = 0; i < n; ++i) {
        const base::ByteSpan packet = packets[sent + i];
        // The casts are needed because the system call's structures have no const fields; sending
        // only reads through them.
        iovs[i] = {const_cast<uint8_t*>(packet.data()), packet.size()};
        msghdr& hdr = msgs[i].msg_hdr;
        hdr.msg_name = const_cast<sockaddr*>(addr.SockAddr());
        hdr.msg_namelen = addr.SockLen();
        hdr.msg_iov = &iovs[i];
        hdr.msg_iovlen = 1;
        hdr.msg_control = oob.empty() ? nullptr : oob.data();
        hdr.msg_controllen = oob.size();
      }
      auto written = conn_->WriteBatch(std::span(msgs).first(n));
      if (!written) {
        // An error is reported only when nothing was sent. After earlier progress the count is
        // returned instead, so the caller knows which packets not to repeat.
        if (sent == 0) return std::unexpected(std::move(written).error());
        break;
      }
      sent += static_cast<size_t>(*written);
      // A short batch means the next packet could not go out. If 3 of 8 were accepted, the loop
      // stops and the caller decides about the fourth.
      if (static_cast<size_t>(*written) < n) break;
    }
    return sent;
  }

 private:
  void AppendECN(base::Bytes& oob, const base::Endpoint& addr, protocol::ECN ecn) const {
    if (ecn != protocol::ECN::kUnsupported) {
      if (!cap_.ECN) protocol::Panic("tried to send an ECN-marked packet although ECN is disabled");
      const uint8_t bits = protocol::ToHeaderBits(ecn);
      // The message must match the header that goes on the wire: a TOS byte for IPv4, a traffic
      // class for IPv6.
      if (IsIPv4Destination(addr)) {
        AppendCmsg(oob, IPPROTO_IP, IP_TOS, &bits, sizeof(bits));
      } else if (addr.Family() == AF_INET6) {
        // Linux expects the traffic class as a full int, whereas it accepts a single byte for TOS.
        const int tclass = bits;
        AppendCmsg(oob, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof(tclass));
      }
    }
  }

  // Cuts one offloaded record into its datagrams, each copied into a packet-sized buffer of its
  // own: the large record buffer stays here for the next read, so what waits in a connection's
  // queue holds packet-sized memory only. Returns the first; the others wait in split_.
  receivedPacket Split(receivedPacket first, std::span<const uint8_t> record,
                       uint16_t segment_size) {
    // Without a reported segment size the whole record is one datagram. The minimum of 1 lets the
    // loop advance past an empty record.
    const size_t step = segment_size > 0 ? segment_size : std::max<size_t>(record.size(), 1);
    // ReadPacket gets here only when the earlier datagrams have all been handed out, so nothing
    // waiting is lost.
    split_.clear();
    split_pos_ = 0;
    // A 3000-byte record with segment size 1200 gives pieces at offsets 0, 1200 and 2400, the last
    // of 600 bytes. The test for offset 0 makes an empty datagram yield one empty packet.
    for (size_t offset = 0; offset == 0 || offset < record.size(); offset += step) {
      const std::span<const uint8_t> bytes =
          record.subspan(offset).first(std::min(step, record.size() - offset));
      receivedPacket p;
      p.remote_addr = first.remote_addr;
      p.rcv_time = first.rcv_time;
      p.ecn = first.ecn;
      p.info = first.info;
      p.buffer = base::SharedBufferPool().Get(bytes.size());
      std::copy(bytes.begin(), bytes.end(), p.buffer.Data().begin());
      p.data = p.buffer.Data();
      split_.push_back(std::move(p));
    }
    return std::move(split_[split_pos_++]);
  }

  std::shared_ptr<OOBCapablePacketConn> conn_;
  connCapabilities cap_;
  // Equal positions mean that the batch is used up, which makes the first ReadPacket call fill it.
  // Both are single bytes, so kBatchSize must not exceed 255.
  uint8_t read_pos_ = kBatchSize;  // the empty start batch counts as used up
  uint8_t batch_len_ = kBatchSize;
  std::array<mmsghdr, kBatchSize> messages_{};
  std::array<iovec, kBatchSize> iovecs_{};
  std::array<base::SockAddrBuffer, kBatchSize> names_{};
  // The kernel writes cmsghdr structures into these bytes, hence the alignment.
  struct alignas(cmsghdr) ControlBuffer : std::array<uint8_t, kControlBufferSize> {};
  std::array<ControlBuffer, kBatchSize> controls_{};
  std::array<base::Buffer, kBatchSize> buffers_{};
  // The datagrams of the offloaded record being handed out, from split_pos_ on.
  std::vector<receivedPacket> split_;
  size_t split_pos_ = 0;
};

}  // namespace

bool SetIntOption(int fd, int level, int option) {
  const int one = 1;
  return ::setsockopt(fd, level, option, &one, sizeof(one)) == 0;
}

// Builds the control bytes that pin a reply's source address and interface. Without an address in
// `info` the result is empty and the kernel chooses the source.
base::Bytes OOB(const PacketInfo& info) {
  base::Bytes oob;
  if (info.addr.Family() == AF_INET) {
    in_pktinfo pktinfo{};
    pktinfo.ipi_ifindex = static_cast<int>(info.if_index);
    // On sending, Linux takes the source address from ipi_spec_dst, not from the field that
    // ParsePktinfo4 reads on receipt.
    std::memcpy(&pktinfo.ipi_spec_dst, info.addr.IPBytes().data(), sizeof(pktinfo.ipi_spec_dst));
    AppendCmsg(oob, IPPROTO_IP, IP_PKTINFO, &pktinfo, sizeof(pktinfo));
  } else if (info.addr.Family() == AF_INET6) {
    in6_pktinfo pktinfo{};
    pktinfo.ipi6_addr = IPv6Of(info.addr);
    pktinfo.ipi6_ifindex = info.if_index;
    AppendCmsg(oob, IPPROTO_IPV6, IPV6_PKTINFO, &pktinfo, sizeof(pktinfo));
  }
  return oob;
}

// `ecn` and `info` keep the caller's values when no matching message is present, and may already
// be filled in when a later message makes the call fail. Unknown messages are skipped.
base::Result<void> ParseControlMessages(std::span<const uint8_t> control, protocol::ECN& ecn,
                                        PacketInfo& info, uint16_t* segment_size) {
  if (segment_size != nullptr) *segment_size = 0;
  size_t offset = 0;
  // The subtraction is unsigned, so `offset` must not exceed the size; the check at the end of the
  // loop keeps that true.
  while (control.size() - offset >= sizeof(cmsghdr)) {
    cmsghdr header{};
    std::memcpy(&header, control.data() + offset, sizeof(header));
    // A length below the header size would make the body length wrap around, and one beyond the
    // rest would read past the end.
    if (header.cmsg_len < CMSG_LEN(0) || header.cmsg_len > control.size() - offset) {
      return std::unexpected(base::Error(
          fmt::format("invalid control message length {} at offset {}", header.cmsg_len, offset)));
    }
    const auto body = control.subspan(offset + CMSG_LEN(0), header.cmsg_len - CMSG_LEN(0));
    if (header.cmsg_level == IPPROTO_IP) {
      if (header.cmsg_type == IP_TOS && !body.empty()) {
        ecn = protocol::ParseECNHeaderBits(body[0]);
      } else if (header.cmsg_type == IP_PKTINFO) {
        ParsePktinfo4(body, info);
      }
    } else if (header.cmsg_level == IPPROTO_IPV6) {
      if (header.cmsg_type == IPV6_TCLASS && !body.empty()) {
        ecn = protocol::ParseECNHeaderBits(body[0]);
      } else if (header.cmsg_type == IPV6_PKTINFO) {
        ParsePktinfo6(body, info);
      }
    } else if (header.cmsg_level == IPPROTO_UDP && header.cmsg_type == UDP_GRO &&
               segment_size != nullptr) {
      // The kernel reports an int; a size beyond 16 bits cannot be a UDP segment.
      int size = 0;
      // A body too short for an int leaves the size at 0, which Split takes as a single datagram.
      if (body.size() >= sizeof(size)) std::memcpy(&size, body.data(), sizeof(size));
      if (size < 0 || size > 0xffff) {
        return std::unexpected(base::Error(fmt::format("invalid segment size {}", size)));
      }
      *segment_size = static_cast<uint16_t>(size);
    }
    offset += CMSG_ALIGN(header.cmsg_len);
    // The last message may come without its padding: with 17 bytes of control data and cmsg_len
    // 17, the aligned offset is 24 and the walk ends here.
    if (offset > control.size()) break;
  }
  return {};
}

bool isECNDisabledUsingEnv() { return EnvIsTrue("VELMORA_DISABLE_ECN"); }

// This governs sending and the reported capability. Reading of ECN bits is requested by newConn
// regardless.
bool isECNEnabled(int kernel_major) { return kernel_major >= 5 && !isECNDisabledUsingEnv(); }

// Being able to read the option shows that the kernel knows it. A device without checksum offload
// may still refuse a segmented write with EIO, so senders need a fallback.
bool isGSOEnabled(int fd, int kernel_major) {
  if (kernel_major < 5) return false;
  if (EnvIsTrue("VELMORA_DISABLE_GSO")) return false;
  int size = 0;
  socklen_t len = sizeof(size);
  return ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &len) == 0;
}

bool enableGRO(int fd, int kernel_major) {
  return kernel_major >= 5 && SetIntOption(fd, IPPROTO_UDP, UDP_GRO);
}

// Options go on before the wrapper exists, so its first read already finds them active. For ECN,
// and for packet info where needed, one address family is enough; failure for both ends the setup.
base::Result<std::unique_ptr<rawConn>> newConn(std::shared_ptr<OOBCapablePacketConn> conn,
                                               bool supports_df, bool mark_set, bool try_gro) {
  const std::optional<int> fd = conn->Fd();
  if (!fd) return std::unexpected(base::Error("socket gives no access to its descriptor"));
  const auto& logger = utils::DefaultLogger();
  const base::Endpoint local = conn->LocalAddr();
  // A socket bound to a concrete address knows where its packets arrive. With a wildcard address,
  // only packet info tells which local address was used.
  const bool need_pktinfo = local.IsUnspecified();

  const bool ecn4 = SetIntOption(*fd, IPPROTO_IP, IP_RECVTOS);
  const bool ecn6 = SetIntOption(*fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
  bool info4 = false;
  bool info6 = false;
  if (need_pktinfo) {
    info4 = SetIntOption(*fd, IPPROTO_IP, IP_PKTINFO);
    info6 = SetIntOption(*fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
  }
  if (ecn4 && ecn6) {
    logger.Debugf("Activating reading of ECN bits for IPv4 and IPv6.");
  } else if (ecn4) {
    logger.Debugf("Activating reading of ECN bits for IPv4.");
  } else if (ecn6) {
    logger.Debugf("Activating reading of ECN bits for IPv6.");
  } else {
    return std::unexpected(base::Error("activating ECN failed for both IPv4 and IPv6"));
  }
  if (need_pktinfo) {
    if (info4 && info6) {
      logger.Debugf("Activating reading of packet info for IPv4 and IPv6.");
    } else if (info4) {
      logger.Debugf("Activating reading of packet info bits for IPv4.");
    } else if (info6) {
      logger.Debugf("Activating reading of packet info bits for IPv6.");
    } else {
      return std::unexpected(base::Error("activating packet info failed for both IPv4 and IPv6"));
    }
  }
  // The GRO flag must match the socket's real state, since it selects buffer size and splitting in
  // ReadPacket. When try_gro is false, the option is not touched.
  const connCapabilities cap{
      .DF = supports_df,
      .GSO = isGSOEnabled(*fd, KernelMajor()),
      .ECN = isECNEnabled(KernelMajor()),
      .markSet = mark_set,
      .GRO = try_gro && enableGRO(*fd, KernelMajor()),
  };
  return std::unique_ptr<rawConn>(std::make_unique<oobConn>(std::move(conn), cap));
}

}  // namespace quic
