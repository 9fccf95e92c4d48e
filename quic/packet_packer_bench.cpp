// The cost of packing and of unpacking one full 1200-byte 1-RTT packet with real keys. The
// allocs/packet counter counts heap allocations (global operator new) in the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "quic/app_data_payload.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"

namespace {

// Measures a real packer and a real unpacker by surrounding them with the smallest collaborators
// that let a full 1-RTT packet through: fixed keys, a counter for packet numbers, no ACKs, and a
// stream source that fills whatever space it is offered. Sender wires these together, and its Pack
// method returns the stream frame and the frame lists after each packet so that the next one
// reuses their storage. The replaced global operator new reports to two shared atomics, which
// AllocationCount switches on around the packing loop. Unpacking works on one packet sealed
// beforehand.
std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};

// Runs inside operator new, so it must not allocate itself, or it would recurse. Relaxed ordering
// is enough because no other data is published through the flag or the counter.
void CountAlloc() {
  if (g_count_allocs.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// libstdc++'s array, nothrow and aligned-array forms call these two; every form of delete frees.
void* operator new(std::size_t n) {
  CountAlloc();
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for zero bytes.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
  CountAlloc();
  const auto a = static_cast<std::size_t>(align);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: n = 100 with a =
  // 64 gives 163 / 64 * 64 = 128. For n = 0 the rounding gives 0, so max raises it to one full
  // alignment unit.
  if (void* p = std::aligned_alloc(a, std::max(a, (n + a - 1) / a * a))) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not see free() meet a pointer from operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*n*/) noexcept { std::free(p); }

namespace quic {
namespace {

// Counts the allocations of the timed loop, from its first iteration on.
class AllocationCount {
 public:
  AllocationCount() {
    // Reset before counting is switched on, so that no counted allocation is wiped out.
    g_allocs = 0;
    g_count_allocs = true;
  }
  ~AllocationCount() { g_count_allocs = false; }
  void Report(benchmark::State& state) const {
    // Counting stops first, because inserting the named counter below may allocate and would be
    // charged to the loop.
    g_count_allocs = false;
    state.counters["allocs/packet"] = benchmark::Counter(static_cast<double>(g_allocs.load()) /
                                                         static_cast<double>(state.iterations()));
  }
};

constexpr protocol::ByteCount kPacketSize = 1200;
constexpr protocol::Version kV = protocol::kVersion1;
const protocol::ConnectionID kConnID =
    protocol::ParseConnectionID(base::ByteSpan(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

// 1-RTT keys only, shared by both directions.
class OneRTTKeys final : public handshake::CryptoSetup {
 public:
  // aead_ is built from rtt_, so rtt_ has to stay declared before it: members are initialised in
  // declaration order.
  OneRTTKeys() : aead_(rtt_, nullptr, utils::Logger(), kV) {
    const auto& suite = handshake::GetCipherSuite(0x1301);
    // Reading and writing use the same secret, so a packet sealed by one instance can be opened by
    // another. The unpack benchmark depends on this.
    aead_.SetReadKey(suite, base::Bytes(32, 0x42));
    aead_.SetWriteKey(suite, base::Bytes(32, 0x42));
  }
  void ChangeConnectionID(const protocol::ConnectionID&) override {}
  base::Result<void> Close() override { return {}; }
  handshake::ConnectionState ConnectionState() const override { return {}; }
  void DiscardInitialKeys() override {}
  base::Result<handshake::LongHeaderOpener*> Get0RTTOpener() override { return Dropped(); }
  base::Result<handshake::LongHeaderSealer*> Get0RTTSealer() override { return Dropped(); }
  base::Result<handshake::ShortHeaderOpener*> Get1RTTOpener() override { return &aead_; }
  base::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override { return &aead_; }
  base::Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override { return Dropped(); }
  base::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override { return Dropped(); }
  base::Result<handshake::LongHeaderOpener*> GetInitialOpener() override { return Dropped(); }
  base::Result<handshake::LongHeaderSealer*> GetInitialSealer() override { return Dropped(); }
  base::Result<base::Bytes> GetSessionTicket() override { return base::Bytes{}; }
  base::Result<void> HandleMessage(base::ByteSpan, protocol::EncryptionLevel) override {
    return {};
  }
  handshake::Event NextEvent() override { return {}; }
  void SetHandshakeConfirmed() override {}
  base::Result<void> SetLargest1RTTAcked(protocol::PacketNumber) override { return {}; }
  base::Result<void> StartHandshake(const base::Context&) override { return {}; }

 private:
  static std::unexpected<base::Error> Dropped() {
    return std::unexpected(handshake::ErrKeysDropped());
  }
  utils::RTTStats rtt_;
  handshake::updatableAEAD aead_;
};

class PacketNumbers final : public packetNumberManager {
 public:
  // Peeking leaves the counter alone and popping advances it, so a pop returns the number just
  // peeked: 0, then 1, and so on. The encryption level is ignored, so the levels share one
  // sequence.
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel) const override {
    return {next_, 2};
  }
  protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel) override { return next_++; }

 private:
  protocol::PacketNumber next_ = 0;
};

class NoAcks final : public ackhandler::ReceivedPacketHandler {
 public:
  void DropPackets(protocol::EncryptionLevel) override {}
  wire::AckFrame* GetAckFrame(protocol::EncryptionLevel, base::Time, bool) override {
    return nullptr;
  }
  std::optional<base::Time> GetAlarmTimeout() const override { return std::nullopt; }
  bool IsPotentiallyDuplicate(protocol::PacketNumber, protocol::EncryptionLevel) const override {
    return false;
  }
  base::Result<void> ReceivedPacket(protocol::PacketNumber, protocol::ECN,
                                    protocol::EncryptionLevel, base::Time, bool) override {
    return {};
  }
};

// One STREAM frame filling the packet, reused: the stream's own cost is not measured.
class FullStreamFrame final : public frameSource {
 public:
  // Hands frame_ over to the packet, leaving it null until Reuse brings it back. Without that
  // return, the next call would allocate a new frame and show up in the allocation count.
  protocol::ByteCount Append(std::vector<ackhandler::Frame>&,
                             std::vector<ackhandler::StreamFrame>& streams,
                             protocol::ByteCount max_len, base::Time,
                             protocol::Version v) override {
    if (!frame_) frame_ = std::make_unique<wire::StreamFrame>();
    // Sizes the data to what fits in max_len beside the frame's own header. resize writes the fill
    // byte only into newly added bytes, so a repeat at the same size neither fills nor allocates.
    frame_->Data.resize(static_cast<size_t>(frame_->MaxDataLen(max_len, v)), 0x61);
    streams.push_back({.frame = std::move(frame_), .handler = nullptr});
    // Read through the list, since frame_ was moved from just above.
    return streams.back().frame->Length(v);
  }
  bool HasData() override { return true; }
  // Needs a non-empty list; the first entry is enough because Append adds one frame per call.
  void Reuse(std::vector<ackhandler::StreamFrame>& frames) { frame_ = std::move(frames[0].frame); }

 private:
  std::unique_ptr<wire::StreamFrame> frame_;
};

// composer and packer are given references to the members above them, so they must stay declared
// last: they are then built after those members and destroyed before them.
struct Sender {
  OneRTTKeys keys;
  PacketNumbers pns;
  NoAcks acks;
  FullStreamFrame frames;
  retransmissionQueue retransmissions;
  cryptoStream initial, handshake;
  appDataComposer composer{
      protocol::Perspective::kClient, acks,           frames, nullptr, retransmissions,
      [] { return kPacketSize; },     utils::Logger()};
  packetPacker packer{kConnID, [] { return kConnID; },
                      initial, handshake,
                      pns,     retransmissions,
                      keys,    composer,
                      acks,    protocol::Perspective::kClient};

  // Packs one packet into `buffer`, which it empties first.
  void Pack(packetBuffer& buffer) {
    // AppendPacket writes behind what the buffer already holds, so without this the packets would
    // pile up.
    buffer.SetLen(0);
    auto packet = packer.AppendPacket(buffer, kPacketSize, base::Time(), kV);
    // A short packet would falsify the throughput figure, which assumes kPacketSize bytes per
    // iteration.
    if (!packet || buffer.Len() != kPacketSize) std::abort();
    // Must come before recycle, which takes the frame lists back, so that the frame is out of them
    // by then.
    frames.Reuse(packet->StreamFrames);
    packer.recycle(*packet);  // as the connection does once the packet is recorded
  }
};

void BM_PackOneRTTPacket(benchmark::State& state) {
  Sender sender;
  packetBuffer buffer = getPacketBuffer();
  sender.Pack(buffer);  // warm-up: the packer's reused storage reaches its size
  // Created after the warm-up so that first-time growth of buffers is not counted.
  AllocationCount allocs;
  for (auto _ : state) {
    sender.Pack(buffer);
    benchmark::DoNotOptimize(buffer.Data().data());
  }
  allocs.Report(state);
  // Turns iterations into throughput: 1000 iterations count as 1,200,000 bytes.
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_PackOneRTTPacket);

void BM_UnpackOneRTTPacket(benchmark::State& state) {
  Sender sender;
  packetBuffer buffer = getPacketBuffer();
  sender.Pack(buffer);
  const base::Bytes sealed(buffer.Data().begin(), buffer.Data().end());
  OneRTTKeys receiver;
  // A short header does not carry the length of its connection ID, so the unpacker has to be told.
  packetUnpacker unpacker(receiver, kConnID.Len());
  base::Bytes work(sealed.size());
  for (auto _ : state) {
    // Restores the sealed bytes, so each iteration opens the same packet whatever the previous one
    // did to work. The copy is part of the measured time, but needs no allocation as work already
    // has the full size.
    std::copy(sealed.begin(), sealed.end(), work.begin());
    auto r = unpacker.UnpackShortHeader(base::Time(), work);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_UnpackOneRTTPacket);

}  // namespace
}  // namespace quic
