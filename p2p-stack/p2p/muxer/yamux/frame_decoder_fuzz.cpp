// Feeds arbitrary bytes to the frame decoder and to a session's receive path: every input ends
// in a clean session end, never a crash, a hang or an allocation the input chose.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/sync.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"
#include "p2p-stack/p2p/muxer/yamux/session.h"

namespace p2p::yamux {
namespace {

// Hands out the input, then the end of the stream; swallows what the session writes.
class InputConn final : public network::RawConn {
 public:
  explicit InputConn(base::Bytes data) : data_(std::move(data)) {}
  base::Result<void> Close() override { return {}; }
  network::NetAddr LocalAddr() const override { return {}; }
  network::NetAddr RemoteAddr() const override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (pos_ == data_.size()) return std::unexpected(base::kEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }

 private:
  base::Mutex mu_;
  base::Bytes data_;
  size_t pos_ = 0;
};

}  // namespace
}  // namespace p2p::yamux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::yamux;
  for (size_t pos = 0; pos + kHeaderSize <= size; pos += kHeaderSize) {
    auto h = DecodeHeader(std::span(data + pos, kHeaderSize));
    if (!h) continue;
    auto again = EncodeHeader(*h);
    if (!std::equal(again.begin(), again.end(), data + pos)) std::abort();
  }
  Config config;
  config.WriteCoalesceDelay = base::Duration::zero();
  auto session =
      Session::Server(std::make_shared<InputConn>(base::Bytes(data, data + size)), config);
  if (!session) std::abort();
  while (true) {
    auto s = (*session)->AcceptStream();
    if (!s) break;
    std::array<uint8_t, 256> buf{};
    (*s)->SetReadDeadline(base::Time::clock::now());
    (void)(*s)->Read(buf);
  }
  // The input's end ends the session.
  if (!(*session)->ClosedEvent().WaitFor(std::chrono::seconds(10))) std::abort();
  return 0;
}
