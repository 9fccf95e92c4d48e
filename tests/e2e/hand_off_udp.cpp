/*
 * One loop task does the socket's I/O, while callers touch just the datagram queue. Send adds a
 * frame, and the queue's callback raises the wake signal that ends the loop's wait; datagrams read
 * from the socket go into the same queue, where Receive takes them out. Start must succeed before
 * either is of use.
 */
#include "tests/e2e/hand_off_udp.h"

#include <sys/socket.h>

#include <array>
#include <utility>

#include "base/error.h"

namespace e2e::bench {
namespace {

// As many datagrams as a connection's path socket reads in one call.
constexpr int kReadBatch = 8;
constexpr size_t kMaxDatagram = 2048;

}  // namespace

HandOffUdp::HandOffUdp(base::UniqueFd fd)
    : fd_(std::move(fd)), queue_([this] { wake_.Raise(); }, quic::utils::Logger()) {}

base::Result<std::unique_ptr<HandOffUdp>> HandOffUdp::Start(base::UniqueFd fd) {
  std::unique_ptr<HandOffUdp> udp(new HandOffUdp(std::move(fd)));
  if (!udp->wake_.PrepareReadableWait()) return std::unexpected(base::Error("no eventfd"));
  auto loop = base::Task::Start([u = udp.get()](const base::Context& ctx) { u->Loop(ctx); },
                                {.name = "hand-off-loop"});
  if (!loop) return std::unexpected(loop.error());
  udp->loop_ = std::move(*loop);
  return udp;
}

HandOffUdp::~HandOffUdp() {
  // Null when Start failed before it had a task to store, so there is nothing to join.
  if (!loop_) return;
  loop_->Cancel();
  // Raised after Cancel: the wait has no timeout, and a loop woken before the cancel could go back
  // to sleep and leave Join hanging.
  wake_.Raise();
  loop_->Join();
}

base::Result<void> HandOffUdp::Send(base::ByteSpan payload) {
  auto frame = std::make_unique<quic::wire::DatagramFrame>();
  frame->Data.assign(payload.begin(), payload.end());
  return queue_.Add(std::move(frame));
}

base::Result<base::Bytes> HandOffUdp::Receive(const base::Context& ctx) {
  return queue_.Receive(ctx);
}

void HandOffUdp::Loop(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    if (wake_.WaitUntilReadable(fd_.get(), std::nullopt) == base::Signal::WaitEnd::kReadable) {
      ReadAll();
    }
    // Runs whichever way the wait ended, so steady incoming traffic doesn't keep queued frames
    // from going out.
    SendAll();
  }
}

void HandOffUdp::ReadAll() {
  std::array<std::array<uint8_t, kMaxDatagram>, kReadBatch> bufs;
  std::array<iovec, kReadBatch> iov{};
  std::array<mmsghdr, kReadBatch> msgs{};
  std::array<sockaddr_storage, kReadBatch> from{};
  for (;;) {
    for (int i = 0; i < kReadBatch; ++i) {
      iov[i] = {.iov_base = bufs[i].data(), .iov_len = kMaxDatagram};
      // Reset on each pass because recvmmsg writes its results, such as the address length, into
      // these headers.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd_.get(), msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    if (!connected_) {
      connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&from[0]),
                             msgs[0].msg_hdr.msg_namelen) == 0;
    }
    for (int i = 0; i < n; ++i) {
      quic::wire::DatagramFrame frame;
      frame.Data.assign(bufs[i].data(), bufs[i].data() + msgs[i].msg_len);
      queue_.HandleDatagramFrame(std::move(frame));
    }
    // A short batch means the socket was drained: with 11 waiting, the first call takes 8, the
    // second 3, and no third is made.
    if (n < kReadBatch) return;
  }
}

void HandOffUdp::SendAll() {
  while (queue_.Peek() != nullptr) {
    const auto frame = queue_.Pop();
    // A datagram the socket refuses is lost, as datagrams may be.
    (void)::send(fd_.get(), frame->Data.data(), frame->Data.size(), 0);
  }
}

}  // namespace e2e::bench
