#include "tests/e2e/hand_off_udp.h"

#include <sys/socket.h>

#include <array>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace e2e::bench {
namespace {

// As many datagrams as a connection's path socket reads in one call.
constexpr int kReadBatch = 8;
constexpr size_t kMaxDatagram = 2048;
// As many read datagrams as a connection's intake holds; more are dropped.
constexpr size_t kMaxReceived = 256;

}  // namespace

base::Result<std::unique_ptr<HandOffUdp>> HandOffUdp::Start(base::UniqueFd fd) {
  std::unique_ptr<HandOffUdp> udp(new HandOffUdp(std::move(fd)));
  if (!udp->wake_.PrepareReadableWait()) return std::unexpected(base::Error("no eventfd"));
  udp->loop_ = std::thread([u = udp.get()] { u->Loop(); });
  return udp;
}

HandOffUdp::~HandOffUdp() {
  stop_ = true;
  wake_.Raise();
  loop_.join();
}

void HandOffUdp::Send(AddressedDatagram datagram) {
  {
    std::lock_guard lock(mu_);
    outgoing_.push_back(std::move(datagram));
  }
  wake_.Raise();
}

base::Result<AddressedDatagram> HandOffUdp::Receive(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!received_.empty()) {
        AddressedDatagram d = std::move(received_.front());
        received_.pop_front();
        return d;
      }
    }
    if (!rcvd_.Wait(ctx)) return std::unexpected(ctx.Err().value_or(ctx.Cause()));
  }
}

void HandOffUdp::Loop() {
  while (!stop_) {
    const auto end = wake_.WaitUntilReadable(fd_.get(), std::nullopt);
    if (end == base::Signal::WaitEnd::kReadable) ReadAll();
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
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd_.get(), msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n && received_.size() < kMaxReceived; ++i) {
        AddressedDatagram d{
            .payload = base::Bytes(bufs[i].data(), bufs[i].data() + msgs[i].msg_len),
            .addr = from[i],
            .addr_len = msgs[i].msg_hdr.msg_namelen};
        received_.push_back(std::move(d));
      }
    }
    rcvd_.Raise();
    if (n < kReadBatch) return;
  }
}

void HandOffUdp::SendAll() {
  std::deque<AddressedDatagram> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(outgoing_);
  }
  for (const AddressedDatagram& d : batch) {
    const auto* to = d.addr_len == 0 ? nullptr : reinterpret_cast<const sockaddr*>(&d.addr);
    // A datagram the socket refuses is lost, as datagrams may be.
    (void)::sendto(fd_.get(), d.payload.data(), d.payload.size(), 0, to, d.addr_len);
  }
}

}  // namespace e2e::bench
