// Feeds arbitrary bytes to the message reader: it must end in a clean error or a message within
// the size limit, never a crash or an allocation the input chose.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "p2p-stack/core/network/testing/bytes_source.h"
#include "p2p-stack/p2p/multistream/multistream.h"

namespace p2p::multistream {
namespace {

class BytesConn final : public network::RawConn {
 public:
  explicit BytesConn(base::ByteSpan data) : source_(data) {}
  base::Result<void> Close() override { return {}; }
  network::NetAddr LocalAddr() const override { return {}; }
  network::NetAddr RemoteAddr() const override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return source_.Read(buf); }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }

 private:
  network::testing::BytesSource source_;
};

}  // namespace
}  // namespace p2p::multistream

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::multistream::BytesConn conn(std::span(data, size));
  while (true) {
    auto msg = p2p::multistream::ReadMessage(conn);
    if (!msg) break;
    if (msg->size() >= p2p::multistream::kMaxMessageSize) std::abort();
  }
  p2p::multistream::BytesConn again(std::span(data, size));
  p2p::multistream::Muxer muxer;
  muxer.AddHandler("/yamux/1.0.0", nullptr);
  (void)muxer.Negotiate(again);
  return 0;
}
