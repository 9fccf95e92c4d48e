/*
 * Plays the remote host by hand, with no device or pump between the test and the stack. Next takes
 * one outgoing packet and copies it into a Sent, while Send writes one in and waits for the
 * stack's counters to move. Dial combines the two into a handshake and leaves seq, ack and
 * local_port ready for the SendTcp calls that follow.
 */
#include "internal/tcpip/testing/raw_peer.h"

#include <vector>

#include "base/context.h"
#include "base/testing/eventually.h"

namespace zerla::tcpip::testing {

RawPeer::RawPeer(Options options) {
  options.local_addresses = {kLocal};
  if (options.dns_servers.empty()) options.dns_servers = {kRemote};
  options.clock = &clock_;
  options.random = &random_;
  auto stack = Stack::Create(std::move(options));
  if (stack) stack_ = std::move(*stack);
}

RawPeer::~RawPeer() {
  if (stack_) stack_->Close();
}

namespace {

std::optional<Sent> Parse(base::ByteSpan bytes) {
  auto p = ParsePacket(bytes);
  if (!p) return std::nullopt;
  Sent s;
  s.src = p->src;
  s.dst = p->dst;
  if (p->tcp) {
    s.tcp = *p->tcp;
    s.payload.assign(p->tcp->payload.begin(), p->tcp->payload.end());
    // The bytes now live in s.payload; clearing the parsed one keeps the result from referring to
    // the buffer that Next frees on return.
    s.tcp.payload = {};
  }
  if (p->udp) {
    s.udp = *p->udp;
    s.udp_payload.assign(p->udp->payload.begin(), p->udp->payload.end());
    s.udp->payload = {};
  }
  return s;
}

}  // namespace

std::optional<Sent> RawPeer::Next(base::Duration watchdog) {
  std::vector<uint8_t> buf(65536);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), watchdog);
  auto n = stack_->Read(ctx, buf);
  if (!n) return std::nullopt;
  return Parse(std::span(buf).first(*n));
}

void RawPeer::Send(base::ByteSpan packet) {
  // Handled by the task, or refused at the door.
  auto done = [&] {
    Stats s = stack_->GetStats();
    return s.handled + s.oversized + s.inbound_full;
  };
  // Read before the write: the stack's task may count the packet at once, and a later reading
  // would then wait for a second one.
  uint64_t before = done();
  (void)stack_->Write(packet);
  (void)base::testing::Eventually([&] { return done() > before; });
}

base::Bytes RawPeer::Segment(uint16_t port, uint32_t s, uint32_t a, uint8_t flags,
                             base::ByteSpan payload, uint16_t window, uint16_t src_port) const {
  TcpHeader h;
  h.src = *ParseIpv4(kRemote);
  h.dst = *ParseIpv4(kLocal);
  h.src_port = src_port;
  h.dst_port = port;
  h.seq = s;
  h.ack = a;
  h.flags = flags;
  h.window = window;
  // The MSS option belongs only in segments that carry SYN.
  if (flags & kSyn) h.mss = 1240;
  return BuildTcp(h, payload, 7);
}

void RawPeer::SendTcp(uint16_t port, uint32_t s, uint32_t a, uint8_t flags, base::ByteSpan payload,
                      uint16_t window, uint16_t src_port) {
  Send(Segment(port, s, a, flags, payload, window, src_port));
}

std::unique_ptr<Conn> RawPeer::Dial() {
  std::unique_ptr<Conn> conn;
  // The stack's Dial blocks until the handshake ends, so it runs in a task while this thread
  // answers. conn is declared first and so outlives the task that writes it.
  base::Task dial([&](const base::Context& ctx) {
    auto c = stack_->Dial(ctx, kRemote, kRemotePort, std::nullopt);
    if (c) conn = std::move(*c);
  });
  auto syn = Next();
  if (!syn || syn->tcp.flags != kSyn) return nullptr;
  local_port = syn->tcp.src_port;
  // A SYN uses up one sequence number: the peer's 1000 makes its next byte 1001, and the stack's
  // own initial number is acknowledged plus one.
  seq = kPeerIsn + 1;
  ack = syn->tcp.seq + 1;
  SendTcp(local_port, kPeerIsn, ack, kSyn | kAck);
  auto final_ack = Next();
  if (!final_ack || final_ack->tcp.flags != kAck) return nullptr;
  // The final ACK can be read before the task has stored the connection, so conn is not touched
  // until the task ends.
  if (!dial.WaitFor(base::seconds(5))) return nullptr;
  return conn;
}

}  // namespace zerla::tcpip::testing
