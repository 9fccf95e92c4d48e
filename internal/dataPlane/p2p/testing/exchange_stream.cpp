/*
 * Plays a stream from memory: reads drain a fixed input, writes are kept for the test to inspect,
 * and atomic counters record the calls. Close and Reset fire the same event, which fails later
 * reads and wakes a stalled one.
 */
#include "internal/dataPlane/p2p/testing/exchange_stream.h"

namespace zerla::p2p::testing {

ExchangeStream::ExchangeStream(const ::p2p::peer::ID& remote, std::string input, bool stall)
    : stall_(stall),
      bytes_(base::Bytes(input.begin(), input.end())),
      conn_(std::make_shared<::p2p::connmgr::testing::FakeConn>(
          remote, ::p2p::multiaddr::Multiaddr(), ::p2p::connmgr::testing::FakeConnOptions{},
          nullptr, net_)) {}

base::Result<void> ExchangeStream::Close() {
  closes_.fetch_add(1);
  ended_.Fire();
  return {};
}

base::Result<void> ExchangeStream::CloseWrite() {
  write_closes_.fetch_add(1);
  return {};
}

base::Result<size_t> ExchangeStream::Read(std::span<uint8_t> buf) {
  reads_.fetch_add(1);
  // Checked before the input, so bytes still unread are lost once the stream is closed or reset.
  if (ended_.IsFired()) return std::unexpected(base::Error("stream reset"));
  auto n = bytes_.Read(buf);
  // Data goes back as it is, and so does the end of the input unless the stream stalls.
  if (n || !stall_) return n;
  // Fired before the wait, so a test can see the stall and then end it; the background context
  // sets no limit of its own.
  stalling_.Fire();
  (void)ended_.Wait(base::Background());
  return std::unexpected(base::Error("stream reset"));
}

base::Result<void> ExchangeStream::Reset() {
  resets_.fetch_add(1);
  ended_.Fire();
  return {};
}

base::Result<size_t> ExchangeStream::Write(std::span<const uint8_t> data) {
  return bytes_.Write(data);
}

std::string ExchangeStream::Written() const {
  base::Bytes w = bytes_.Written();
  return std::string(w.begin(), w.end());
}

}  // namespace zerla::p2p::testing
