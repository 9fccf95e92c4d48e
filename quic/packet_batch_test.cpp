/*
 * Follows tagged packets through a packetBatch into two kinds of handler: one that overrides
 * handlePacketBatch and one that relies on its default loop. The recorded tags show the grouping,
 * the order within each handler and the moment of the hand-over, which is Flush and not Add.
 */
#include "quic/packet_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic {
namespace {

// One pooled byte identifies the packet; `data` is set last because it refers to the buffer's
// bytes.
receivedPacket Packet(uint8_t tag) {
  receivedPacket p;
  p.buffer = base::SharedBufferPool().Get(1);
  p.buffer.Data()[0] = tag;
  p.data = p.buffer.Data();
  return p;
}

// Records each hand-over as the tags of the packets it carried.
class BatchRecorder final : public packetHandler {
 public:
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(base::Error) override {}
  void handlePacket(receivedPacket p) override { calls.push_back({p.data[0]}); }
  void handlePacketBatch(std::span<receivedPacket> packets) override {
    // The tags are copied out because Flush clears the packets once this call returns.
    std::vector<uint8_t> tags;
    for (const receivedPacket& p : packets) tags.push_back(p.data[0]);
    calls.push_back(tags);
  }
  std::vector<std::vector<uint8_t>> calls;
};

// Takes packets one by one: what a closed-connection stub does.
class SingleRecorder final : public packetHandler {
 public:
  // handlePacketBatch is not overridden, so the base class passes the packets to handlePacket one
  // at a time.
  void closeWithTransportError(qerr::TransportErrorCode) override {}
  void destroy(base::Error) override {}
  void handlePacket(receivedPacket p) override { tags.push_back(p.data[0]); }
  std::vector<uint8_t> tags;
};

TEST(PacketBatchTest, EachHandlerTakesItsPacketsOfOneReadAtOnceInArrivalOrder) {
  auto a = std::make_shared<BatchRecorder>();
  auto b = std::make_shared<BatchRecorder>();
  auto single = std::make_shared<SingleRecorder>();
  packetBatch batch;
  EXPECT_TRUE(batch.Empty());
  batch.Add(a, Packet(1));
  batch.Add(b, Packet(2));
  batch.Add(single, Packet(3));
  batch.Add(a, Packet(4));
  batch.Add(single, Packet(5));
  batch.Add(a, Packet(6));
  EXPECT_EQ(batch.Packets(), 6u);
  EXPECT_TRUE(a->calls.empty()) << "nothing is handed over before the read is complete";
  batch.Flush();
  EXPECT_EQ(a->calls, (std::vector<std::vector<uint8_t>>{{1, 4, 6}}));
  EXPECT_EQ(b->calls, (std::vector<std::vector<uint8_t>>{{2}}));
  EXPECT_EQ(single->tags, (std::vector<uint8_t>{3, 5}));
  EXPECT_TRUE(batch.Empty());
  EXPECT_EQ(batch.Packets(), 0u);
  // Flush resets each group's pointer although the group itself is kept, leaving only the test's
  // own reference.
  EXPECT_EQ(a.use_count(), 1) << "a flushed batch holds no handler";

  // The next read starts empty and may route to other handlers.
  batch.Flush();
  batch.Add(b, Packet(7));
  batch.Flush();
  // Neither the flush of an empty batch nor the read for `b` reached `a`.
  EXPECT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(b->calls, (std::vector<std::vector<uint8_t>>{{2}, {7}}));
}

}  // namespace
}  // namespace quic
