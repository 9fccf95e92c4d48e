#include "quic/frame_sorter.h"

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::ByteCount;

// The bytes of a stream: byte i is i mod 251, so a misplaced piece shows.
base::Bytes StreamBytes(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

// A piece in a buffer of its own, whose release is counted.
struct Piece {
  std::shared_ptr<base::Bytes> buffer;
  std::shared_ptr<int> releases = std::make_shared<int>(0);

  frameSorterDoneCb Done() const {
    return [buffer = buffer, releases = releases] { ++*releases; };
  }
};

Piece MakePiece(const base::Bytes& stream, ByteCount offset, ByteCount len) {
  return Piece{
      std::make_shared<base::Bytes>(stream.begin() + offset, stream.begin() + offset + len)};
}

class FrameSorterTest : public ::testing::Test {
 protected:
  // Pushes stream bytes [offset, offset+len) in a buffer of their own.
  Piece Push(ByteCount offset, ByteCount len) {
    Piece p = MakePiece(stream_, offset, len);
    auto r = sorter_.Push(*p.buffer, offset, p.Done());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return p;
  }
  // Pops everything contiguous, checking offsets, and releases it.
  base::Bytes PopAll() {
    base::Bytes out;
    while (true) {
      frameSorter::Popped popped = sorter_.Pop();
      if (popped.data.empty()) break;
      EXPECT_EQ(popped.offset, static_cast<ByteCount>(out.size()));
      out.insert(out.end(), popped.data.begin(), popped.data.end());
      if (popped.done) popped.done();
    }
    return out;
  }

  base::Bytes stream_ = StreamBytes(5000);
  frameSorter sorter_;
};

TEST_F(FrameSorterTest, ReordersPiecesAndReportsWhatIsStored) {
  Push(10, 10);
  EXPECT_TRUE(sorter_.HasMoreData());
  EXPECT_TRUE(sorter_.Pop().data.empty()) << "nothing at the read position yet";
  Push(0, 10);
  EXPECT_EQ(PopAll(), base::Bytes(stream_.begin(), stream_.begin() + 20));
  EXPECT_FALSE(sorter_.HasMoreData());
  EXPECT_EQ(sorter_.Pop().offset, 20);
}

TEST_F(FrameSorterTest, DuplicatesAreReleasedAtOnceAndLongerRetransmissionsReplace) {
  Piece first = Push(0, 200);
  Piece repeat = Push(0, 200);
  EXPECT_EQ(*repeat.releases, 1) << "an exact repeat is released at once";
  Piece inside = Push(20, 150);
  EXPECT_EQ(*inside.releases, 1) << "wholly received data is a duplicate";
  EXPECT_EQ(*first.releases, 0);

  Piece longer = Push(0, 400);
  EXPECT_EQ(*first.releases, 1) << "the shorter stored piece is replaced";
  EXPECT_EQ(*longer.releases, 0);
  EXPECT_EQ(PopAll(), base::Bytes(stream_.begin(), stream_.begin() + 400));
  EXPECT_EQ(*longer.releases, 1);

  Piece read = Push(50, 400);
  EXPECT_EQ(*read.releases, 1) << "data before the read position is a duplicate";
}

TEST_F(FrameSorterTest, CutRemnantsUnder128BytesAreCopiedAndTheirBufferReleased) {
  struct Case {
    const char* name;
    ByteCount stored_len;  // stored first at offset 0
    ByteCount offset, len;
    bool released_at_push;
  };
  const Case cases[] = {
      {"small remnant behind received data", 200, 150, 150, true},
      {"large remnant keeps its buffer", 200, 150, 400, false},
      {"remnant of exactly 128 bytes is kept", 200, 150, 178, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frameSorter sorter;
    Piece stored = MakePiece(stream_, 0, c.stored_len);
    ASSERT_TRUE(sorter.Push(*stored.buffer, 0, stored.Done()).has_value());
    Piece overlap = MakePiece(stream_, c.offset, c.len);
    ASSERT_TRUE(sorter.Push(*overlap.buffer, c.offset, overlap.Done()).has_value());
    EXPECT_EQ(*overlap.releases, c.released_at_push ? 1 : 0);
    EXPECT_EQ(*stored.releases, 0);

    base::Bytes out;
    for (frameSorter::Popped p = sorter.Pop(); !p.data.empty(); p = sorter.Pop()) {
      out.insert(out.end(), p.data.begin(), p.data.end());
      if (p.done) p.done();
    }
    EXPECT_EQ(out, base::Bytes(stream_.begin(), stream_.begin() + c.offset + c.len));
    EXPECT_EQ(*overlap.releases, 1) << "released exactly once";
  }
}

TEST_F(FrameSorterTest, APieceInsideTheFirstGapSplitsIt) {
  EXPECT_EQ(sorter_.NumGaps(), 1u);
  Push(100, 10);
  EXPECT_EQ(sorter_.NumGaps(), 2u);
  Push(0, 100);
  EXPECT_EQ(sorter_.NumGaps(), 1u);
  EXPECT_EQ(PopAll().size(), 110u);
}

TEST_F(FrameSorterTest, RefusesMoreThan1000Gaps) {
  // Pieces at 2, 6, 10, ... (in units of 128 bytes): each adds a gap.
  const base::Bytes stream = StreamBytes(2 * 128 * 1002);
  auto push = [&](frameSorter& sorter, ByteCount unit) {
    Piece p = MakePiece(stream, unit * 128, 128);
    return sorter.Push(*p.buffer, unit * 128, p.Done());
  };
  for (ByteCount i = 0; i < 999; ++i) ASSERT_TRUE(push(sorter_, 2 * i + 1).has_value()) << i;
  EXPECT_EQ(sorter_.NumGaps(), 1000u);
  auto r = push(sorter_, 2 * 999 + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "too many gaps in received data");

  frameSorter filling;
  for (ByteCount i = 0; i < 999; ++i) ASSERT_TRUE(push(filling, 2 * i + 1).has_value());
  EXPECT_TRUE(push(filling, 0).has_value()) << "a piece that fills a gap adds none";
}

// A peer leaves offset 0 out and spends a window of 8 MiB on one-byte pieces, each as if it came
// in a packet buffer of its own. The pieces are copied and joined: the sorter pins no buffer and
// holds at most twice the bytes (a growing buffer) plus the fixed allowance.
TEST(FrameSorterMemoryTest, OneBytePiecesCostTheirBytesAndStillReassemble) {
  constexpr ByteCount kCredit = 8 << 20;
  constexpr size_t kPacketBuffer = 1452;
  constexpr size_t kBudget = 2 * kCredit + frameSorter::kCostAllowance;
  frameSorter sorter;
  size_t pinned = 0;
  auto byte_at = [](ByteCount i) { return static_cast<uint8_t>(i % 251); };
  auto push = [&](ByteCount offset) {
    // The piece lives in the stack buffer only during the call; the sorter must copy it then or
    // hold its release, which `pinned` counts.
    const uint8_t b = byte_at(offset);
    ++pinned;
    return sorter.Push(
        base::ByteSpan(&b, 1), offset, [&pinned] { --pinned; }, kPacketBuffer);
  };
  for (ByteCount offset = 1; offset < kCredit; ++offset) {
    ASSERT_TRUE(push(offset).has_value()) << offset;
  }
  EXPECT_EQ(pinned, 0u) << "one-byte pieces pin their packet buffers";
  EXPECT_LE(sorter.HeldBytes(), kBudget);
  EXPECT_GE(sorter.HeldBytes(), static_cast<size_t>(kCredit - 1));

  ASSERT_TRUE(push(0).has_value());
  ByteCount read = 0;
  bool intact = true;
  for (frameSorter::Popped p = sorter.Pop(); !p.data.empty(); p = sorter.Pop()) {
    EXPECT_EQ(p.offset, read);
    for (uint8_t b : p.data) intact = intact && b == byte_at(read++);
    if (p.done) p.done();
  }
  EXPECT_EQ(read, kCredit);
  EXPECT_TRUE(intact);
  EXPECT_EQ(sorter.HeldBytes(), 0u);
  EXPECT_EQ(pinned, 0u);
}

// Isolated one-byte pieces cannot join: each costs an entry. Past 8 times the bytes spanned (plus
// the allowance) the stream is refused with FLOW_CONTROL_ERROR instead of holding more.
TEST(FrameSorterMemoryTest, MemoryPastTheBoundIsAFlowControlError) {
  frameSorter sorter;
  const uint8_t b = 1;
  base::Result<void> r;
  ByteCount offset = 1;
  for (; offset < 2 * static_cast<ByteCount>(frameSorter::kMaxGaps) && r.has_value(); offset += 2) {
    r = sorter.Push(base::ByteSpan(&b, 1), offset, nullptr);
  }
  ASSERT_FALSE(r.has_value()) << "1000 isolated bytes were held";
  const auto* err = r.error().As<qerr::TransportError>();
  ASSERT_NE(err, nullptr) << r.error().Message();
  EXPECT_EQ(err->ErrorCode, qerr::TransportErrorCode::kFlowControlError);
  EXPECT_LE(sorter.HeldBytes(), frameSorter::kMaxCostPerByte * static_cast<size_t>(offset) +
                                    frameSorter::kCostAllowance + 1024);
}

TEST_F(FrameSorterTest, RandomOverlappingPiecesReassembleTheStreamAndReleaseEachOnce) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    frameSorter sorter;
    std::vector<Piece> pieces;
    const ByteCount total = 3000;
    base::Bytes out;
    // Cover the stream with overlapping pieces in random order, reading now and then.
    std::vector<std::pair<ByteCount, ByteCount>> ranges;
    for (ByteCount at = 0; at < total;) {
      const ByteCount len = std::min<ByteCount>(1 + rng() % 300, total - at);
      ranges.emplace_back(at, len);
      at += std::max<ByteCount>(1, len - static_cast<ByteCount>(rng() % (len + 1)));
    }
    for (int extra = 0; extra < 40; ++extra) {
      const ByteCount at = rng() % total;
      ranges.emplace_back(at, std::min<ByteCount>(1 + rng() % 400, total - at));
    }
    std::shuffle(ranges.begin(), ranges.end(), rng);
    for (auto [at, len] : ranges) {
      Piece p = MakePiece(stream_, at, len);
      ASSERT_TRUE(sorter.Push(*p.buffer, at, p.Done()).has_value());
      pieces.push_back(p);
      if (rng() % 4 == 0) {
        for (frameSorter::Popped q = sorter.Pop(); !q.data.empty(); q = sorter.Pop()) {
          ASSERT_EQ(q.offset, static_cast<ByteCount>(out.size()));
          out.insert(out.end(), q.data.begin(), q.data.end());
          if (q.done) q.done();
        }
      }
    }
    for (frameSorter::Popped q = sorter.Pop(); !q.data.empty(); q = sorter.Pop()) {
      ASSERT_EQ(q.offset, static_cast<ByteCount>(out.size()));
      out.insert(out.end(), q.data.begin(), q.data.end());
      if (q.done) q.done();
    }
    EXPECT_EQ(out, base::Bytes(stream_.begin(), stream_.begin() + total));
    EXPECT_FALSE(sorter.HasMoreData());
    EXPECT_EQ(sorter.NumGaps(), 1u);
    for (const Piece& p : pieces) EXPECT_EQ(*p.releases, 1);
  }
}

}  // namespace
}  // namespace quic
