// Feeds arbitrary bytes to every reader of both protocols: the dial-request stream's messages
// (read as the server and the requester do, with the accessors and text forms a handler uses),
// the dial-back stream's two messages, and the raw dial-data frames. Each must end in a clean
// error, never a crash, a frame over its maximum or a read past the frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p-stack/core/network/testing/bytes_source.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/p2p/protocol/autonatv2/message.h"
#include "p2p-stack/p2p/protocol/autonatv2/msg_reader.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace {

namespace av2 = p2p::autonatv2;
using p2p::network::testing::BytesStream;

// A length prefix of the largest frame takes 2 bytes.
constexpr size_t kPrefix = 2;

void DialRequestStream(const base::Bytes& in) {
  BytesStream stream(in);
  p2p::circuitv2::DelimitedReader reader(stream, av2::kMaxMsgSize);
  av2::pb::Message msg;
  for (;;) {
    const size_t before = stream.Consumed();
    msg.Clear();
    if (!reader.ReadMsg(msg)) return;
    if (stream.Consumed() - before > av2::kMaxMsgSize + kPrefix) std::abort();
    const auto* member = av2::GetMsg(&msg);
    const int kinds =
        (av2::GetDialRequest(&msg) != nullptr) + (av2::GetDialResponse(&msg) != nullptr) +
        (av2::GetDialDataRequest(&msg) != nullptr) + (av2::GetDialDataResponse(&msg) != nullptr);
    if (kinds != (member != nullptr ? 1 : 0)) std::abort();
    (void)av2::Text(msg);
  }
}

void DialBackStream(const base::Bytes& in) {
  BytesStream stream(in);
  p2p::circuitv2::DelimitedReader reader(stream, av2::kDialBackMaxMsgSize);
  av2::pb::DialBack back;
  if (!reader.ReadMsg(back)) return;
  (void)av2::Text(back);
  av2::pb::DialBackResponse response;
  if (!reader.ReadMsg(response)) return;
  (void)av2::Text(response);
  if (stream.Consumed() > 2 * (av2::kDialBackMaxMsgSize + kPrefix)) std::abort();
}

void DialData(const base::Bytes& in) {
  p2p::network::testing::BytesSource source(in);  // short reads, as a stream may give
  std::vector<uint8_t> buf(av2::kMaxMsgSize);
  av2::msgReader reader(source, buf);
  for (;;) {
    auto frame = reader.ReadMsg();
    if (!frame) return;
    if (frame->size() > buf.size() || (!frame->empty() && frame->data() != buf.data())) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::Bytes in(data, data + size);
  DialRequestStream(in);
  DialBackStream(in);
  DialData(in);
  return 0;
}
