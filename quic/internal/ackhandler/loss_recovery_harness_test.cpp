// Two endpoints joined by an in-memory network with scripted loss, delay and reordering. The
// client sends a stream of tagged frames; the server acknowledges by its ACK policy. Loss
// recovery on both sides runs as a connection would drive it, on a manual clock.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"
#include "quic/internal/ackhandler/ack_handler.h"
#include "quic/internal/ackhandler/received_packet_tracker.h"
#include "quic/internal/ackhandler/testing/recorders.h"
#include "quic/internal/wire/flow_control_frames.h"

namespace quic::ackhandler {
namespace {

using base::milliseconds;
using base::seconds;
using protocol::ByteCount;
using protocol::ECN;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using protocol::Perspective;

constexpr base::Time kStart = base::Time() + base::seconds(1000);
constexpr ByteCount kMss = 1200;
constexpr ByteCount kAckPacketSize = 60;
constexpr int kClient = 0;
constexpr int kServer = 1;
constexpr GamingModeFlags kGaming{.DatagramsEnabled = true, .AutoGamingMode = true};

struct Datagram {
  int to = kServer;
  PacketNumber pn = 0;
  ByteCount size = 0;
  bool ack_eliciting = false;
  std::optional<wire::AckFrame> ack;
};

// How the network treats a datagram sent at `t`: whether it is dropped, and its extra delay.
struct Network {
  base::Duration one_way_delay = milliseconds(20);
  std::function<bool(base::Time t, const Datagram& d)> drop = [](base::Time, const Datagram&) {
    return false;
  };
  std::function<base::Duration(const Datagram& d)> jitter = [](const Datagram&) {
    return base::Duration::zero();
  };
};

// What became of every packet the client sent, as told through the frame it carried.
struct Fate {
  std::optional<int64_t> data;  // the data item it carried; none for a bare probe
  enum { kInFlight, kAcked, kLost } state = kInFlight;
};

class Harness final : public FrameHandler {
 public:
  // `gaming`: both sides run the low-latency regime of connections with datagrams.
  Harness(Network network, int64_t data_items, base::Duration send_interval, bool gaming = false)
      : network_(std::move(network)), data_items_(data_items), send_interval_(send_interval) {
    const GamingModeFlags* flags = gaming ? &kGaming : nullptr;
    const base::Duration max_ack_delay = gaming ? appDataReceivedPacketTracker::kGamingMaxAckDelay
                                                : appDataReceivedPacketTracker::kMaxAckDelay;
    client_rtt_.SetMaxAckDelay(max_ack_delay);
    server_rtt_.SetMaxAckDelay(max_ack_delay);
    client_ = NewAckHandler(0, kMss, client_rtt_, false, false, Perspective::kClient,
                            client_trace_.tracer(), utils::Logger(), flags, clock_);
    server_ = NewAckHandler(0, kMss, server_rtt_, true, false, Perspective::kServer, nullptr,
                            utils::Logger(), flags, clock_);
    // The handshake is over: both sides dropped their Initial and Handshake keys.
    for (AckHandlers* h : {&client_, &server_}) {
      for (EncryptionLevel level : {EncryptionLevel::kInitial, EncryptionLevel::kHandshake}) {
        h->sent->DropPackets(level, kStart);
        h->received->DropPackets(level);
      }
    }
  }

  // Runs until all data is acknowledged and every packet's fate is known; false when the
  // simulated time runs out first.
  bool Run(base::Duration limit) {
    const base::Time end = kStart + limit;
    Send();
    while (!Done()) {
      const std::optional<base::Time> next = NextEvent();
      if (!next || *next > end) return false;
      clock_.Set(*next);
      Step(*next);
    }
    return true;
  }

  // FrameHandler of every frame the client sends; the tag is the packet number.
  void OnAcked(std::unique_ptr<wire::Frame> f) override {
    Fate& fate = Resolve(*f);
    fate.state = Fate::kAcked;
    if (fate.data) acked_data_.insert(*fate.data);
  }
  void OnLost(std::unique_ptr<wire::Frame> f) override {
    Fate& fate = Resolve(*f);
    fate.state = Fate::kLost;
    if (fate.data && !acked_data_.contains(*fate.data)) retransmit_.push_back(*fate.data);
  }

  const std::map<PacketNumber, Fate>& fates() const { return fates_; }
  const testing::TraceRecorder& client_trace() const { return client_trace_; }
  const utils::RTTStats& client_rtt() const { return client_rtt_; }
  size_t acked_data() const { return acked_data_.size(); }
  int probe_packets() const { return probe_packets_; }
  size_t reports_before_data_ran_out() const { return reports_before_data_ran_out_; }

 private:
  bool Done() const {
    return static_cast<int64_t>(acked_data_.size()) == data_items_ &&
           !client_.sent->GetLossDetectionTimeout() && network_queue_.empty();
  }

  std::optional<base::Time> NextEvent() const {
    std::optional<base::Time> next;
    const auto consider = [&](std::optional<base::Time> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!network_queue_.empty()) consider(network_queue_.top().at);
    consider(client_.sent->GetLossDetectionTimeout());
    consider(server_.received->GetAlarmTimeout());
    consider(wake_);
    return next;
  }

  void Step(base::Time now) {
    if (!network_queue_.empty() && network_queue_.top().at == now) {
      Datagram d = network_queue_.top().datagram;
      network_queue_.pop();
      Deliver(d, now);
    } else if (client_.sent->GetLossDetectionTimeout() == now) {
      ASSERT_TRUE(client_.sent->OnLossDetectionTimeout(now).has_value());
    } else if (server_.received->GetAlarmTimeout() == now) {
      MaybeSendAck(now);
    } else {
      wake_.reset();
    }
    Send();
  }

  void Deliver(const Datagram& d, base::Time now) {
    AckHandlers& h = d.to == kServer ? server_ : client_;
    h.sent->ReceivedBytes(d.size, now);
    ASSERT_FALSE(h.received->IsPotentiallyDuplicate(d.pn, EncryptionLevel::k1RTT));
    ASSERT_TRUE(
        h.received->ReceivedPacket(d.pn, ECN::kNon, EncryptionLevel::k1RTT, now, d.ack_eliciting)
            .has_value());
    if (d.ack) {
      auto r = h.sent->ReceivedAck(*d.ack, EncryptionLevel::k1RTT, now);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    if (d.to == kServer) MaybeSendAck(now);
  }

  void MaybeSendAck(base::Time now) {
    wire::AckFrame* ack = server_.received->GetAckFrame(EncryptionLevel::k1RTT, now, true);
    if (ack == nullptr) return;
    ASSERT_NE(server_.sent->SendMode(now), SendMode::kSendNone);
    const PacketNumber pn = server_.sent->PopPacketNumber(EncryptionLevel::k1RTT);
    server_.sent->SentPacket(now, pn, ack->LargestAcked(), {}, {}, EncryptionLevel::k1RTT,
                             ECN::kNon, kAckPacketSize, false, false);
    Transmit(now, Datagram{.to = kClient, .pn = pn, .size = kAckPacketSize, .ack = *ack});
  }

  // The client sends what its loss recovery allows.
  void Send() {
    const base::Time now = clock_.Now();
    for (int i = 0; i < 100000; ++i) {
      switch (client_.sent->SendMode(now)) {
        case SendMode::kSendAny:
          if (!HasData(now)) return;
          SendData(now, NextData());
          break;
        case SendMode::kSendPTOAppData:
          ++probe_packets_;
          if (retransmit_.empty()) (void)client_.sent->QueueProbePacket(EncryptionLevel::k1RTT);
          SendData(now, HasData(now) ? std::optional(NextData()) : std::nullopt);
          break;
        case SendMode::kSendPacingLimited: {
          // The pacer names the instant the next packet may go; a held-back sender without a
          // later one would spin.
          const std::optional<base::Time> at = client_.sent->TimeUntilSend();
          ASSERT_TRUE(at && *at > now) << "held back without a later time to wake";
          wake_ = *at;
          return;
        }
        default:
          return;
      }
    }
    FAIL() << "the sender never stopped";
  }

  bool HasData(base::Time now) const {
    if (!retransmit_.empty()) return true;
    if (next_data_ >= data_items_) return false;
    return next_data_ == 0 || now >= last_new_data_ + send_interval_;
  }

  int64_t NextData() {
    if (!retransmit_.empty()) {
      const int64_t item = retransmit_.front();
      retransmit_.erase(retransmit_.begin());
      return item;
    }
    last_new_data_ = clock_.Now();
    if (send_interval_ > base::Duration::zero()) wake_ = last_new_data_ + send_interval_;
    if (next_data_ + 1 == data_items_) reports_before_data_ran_out_ = client_trace_.metrics.size();
    return next_data_++;
  }

  // One ACK-eliciting packet carrying `data`, or only a probe. Its single frame is tagged with
  // the packet number, so the frame's fate is the packet's.
  void SendData(base::Time now, std::optional<int64_t> data) {
    const PacketNumber pn = client_.sent->PopPacketNumber(EncryptionLevel::k1RTT);
    auto frame = std::make_unique<wire::MaxDataFrame>();
    frame->MaximumData = pn;
    fates_[pn] = Fate{.data = data};
    std::vector<Frame> frames;
    frames.push_back(Frame{.frame = std::move(frame), .handler = this});
    client_.sent->SentPacket(now, pn, protocol::kInvalidPacketNumber, {}, std::move(frames),
                             EncryptionLevel::k1RTT, ECN::kNon, kMss, false, false);
    Transmit(now,
             Datagram{.to = kServer, .pn = pn, .size = kMss, .ack_eliciting = true, .ack = {}});
  }

  void Transmit(base::Time now, Datagram d) {
    if (network_.drop(now, d)) return;
    const base::Time at = now + network_.one_way_delay + network_.jitter(d);
    network_queue_.push(InFlight{.at = at, .seq = seq_++, .datagram = std::move(d)});
  }

  Fate& Resolve(const wire::Frame& f) {
    const PacketNumber pn = dynamic_cast<const wire::MaxDataFrame&>(f).MaximumData;
    auto it = fates_.find(pn);
    EXPECT_NE(it, fates_.end()) << "a fate for an unsent packet " << pn;
    EXPECT_EQ(it->second.state, Fate::kInFlight) << "packet " << pn << " resolved twice";
    return it->second;
  }

  struct InFlight {
    base::Time at;
    uint64_t seq;
    Datagram datagram;
    bool operator>(const InFlight& o) const { return std::pair(at, seq) > std::pair(o.at, o.seq); }
  };

  Network network_;
  int64_t data_items_;
  base::Duration send_interval_;
  base::ManualClock clock_{kStart};
  utils::RTTStats client_rtt_;
  utils::RTTStats server_rtt_;
  testing::TraceRecorder client_trace_;
  AckHandlers client_;
  AckHandlers server_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> network_queue_;
  uint64_t seq_ = 0;
  std::optional<base::Time> wake_;
  int64_t next_data_ = 0;
  base::Time last_new_data_{};
  std::vector<int64_t> retransmit_;
  std::set<int64_t> acked_data_;
  std::map<PacketNumber, Fate> fates_;
  int probe_packets_ = 0;
  size_t reports_before_data_ran_out_ = 0;
};

// Every packet ended acknowledged or lost, once, and the tracer agrees with the frame owners.
void ExpectEveryPacketResolved(const Harness& h) {
  std::set<PacketNumber> traced_acked(h.client_trace().acknowledged.begin(),
                                      h.client_trace().acknowledged.end());
  EXPECT_EQ(traced_acked.size(), h.client_trace().acknowledged.size()) << "acknowledged twice";
  for (const auto& lost : h.client_trace().lost) {
    EXPECT_FALSE(traced_acked.contains(lost.pn)) << "packet " << lost.pn << " acked and lost";
    EXPECT_EQ(h.fates().at(lost.pn).state, Fate::kLost);
  }
  for (const auto& [pn, fate] : h.fates()) {
    EXPECT_NE(fate.state, Fate::kInFlight) << "packet " << pn << " never resolved";
    EXPECT_EQ(fate.state == Fate::kAcked, traced_acked.contains(pn)) << "packet " << pn;
  }
}

TEST(LossRecoveryHarnessTest, BulkTransferWithLossAndReordering) {
  // What the window does while the sender still has new data. Each loss-detection pass hands
  // the controller the sum of what it found lost, and the controller ignores a sum that is a
  // small share of the flight: scattered losses leave the window growing from 400 datagrams in
  // slow start; runs of losses cut it. Reordering beyond the packet threshold reads as lost
  // runs too.
  enum class Window { kGrows, kMayCut, kFalls };
  using Drop = std::function<bool(const Datagram&, base::Random&)>;
  const auto scattered = [](uint64_t per_million) -> Drop {
    return [per_million](const Datagram&, base::Random& r) {
      return r.Uint64n(1'000'000) < per_million;
    };
  };
  // What a receiver whose intake overflows does: whole runs of packets never arrive.
  const Drop lost_in_runs = [](const Datagram& d, base::Random&) { return d.pn % 100 >= 70; };
  struct Case {
    const char* name;
    Drop drop;
    base::Duration jitter;
    Window window;
    bool losses = true;
    bool gaming = false;
  };
  const Case cases[] = {
      {"clean path", scattered(0), base::Duration::zero(), Window::kGrows, false},
      {"1% scattered loss", scattered(10'000), base::Duration::zero(), Window::kGrows},
      {"2% scattered loss", scattered(20'000), base::Duration::zero(), Window::kGrows},
      {"5% loss with reordering", scattered(50'000), milliseconds(4), Window::kMayCut},
      {"30% lost in runs", lost_in_runs, base::Duration::zero(), Window::kFalls},
      {"1% scattered loss, gaming mode", scattered(10'000), base::Duration::zero(), Window::kGrows,
       true, true},
      {"30% lost in runs, gaming mode", lost_in_runs, base::Duration::zero(), Window::kFalls, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto random = std::make_shared<base::SeededRandom>(7);
    Network net;
    net.drop = [random, drop = c.drop](base::Time, const Datagram& d) {
      return d.to == kServer && drop(d, *random);
    };
    net.jitter = [random, jitter = c.jitter](const Datagram&) {
      if (jitter == base::Duration::zero()) return base::Duration::zero();
      return base::Duration(static_cast<int64_t>(random->Uint64n(jitter.count())));
    };
    Harness h(std::move(net), 3000, base::Duration::zero(), c.gaming);
    ASSERT_TRUE(h.Run(seconds(60))) << "acknowledged " << h.acked_data() << " of 3000";
    ExpectEveryPacketResolved(h);
    EXPECT_GE(h.fates().size(), 3000u);
    EXPECT_EQ(h.client_trace().lost.empty(), !c.losses);

    const auto& m = h.client_trace().metrics;
    const size_t sending = h.reports_before_data_ran_out();
    ASSERT_GT(sending, 0u);
    ASSERT_LE(sending, m.size());
    EXPECT_EQ(m.front().cwnd, 400 * kMss);
    int cuts = 0;
    ByteCount largest = 0;
    for (size_t i = 0; i < m.size(); ++i) {
      // No cut takes the window below 150 datagrams; cuts in the tail, when the flight drains
      // and a single loss is a large share of it, are not counted.
      if (i > 0 && m[i].cwnd < m[i - 1].cwnd) {
        if (i < sending) ++cuts;
        EXPECT_GE(m[i].cwnd, 150 * kMss);
      }
      if (i < sending) largest = std::max(largest, m[i].cwnd);
    }
    const ByteCount at_end = m[sending - 1].cwnd;
    switch (c.window) {
      case Window::kGrows:
        EXPECT_EQ(cuts, 0);
        EXPECT_EQ(at_end, largest);
        EXPECT_GT(at_end, 400 * kMss) << "slow start grew the window";
        break;
      case Window::kMayCut:
        break;
      case Window::kFalls:
        EXPECT_GT(cuts, 0);
        EXPECT_LT(at_end, largest) << "the window fell";
        break;
    }
    EXPECT_LE(largest, 10000 * kMss);
    EXPECT_GE(h.client_rtt().MinRTT(), milliseconds(40));
  }
}

TEST(LossRecoveryHarnessTest, BlackoutRecoversThroughBackedOffProbes) {
  Network net;
  // Nothing gets through in either direction from 100 ms to 3 s.
  net.drop = [](base::Time t, const Datagram&) {
    return t >= kStart + milliseconds(100) && t < kStart + seconds(3);
  };
  Harness h(std::move(net), 20, milliseconds(10));
  ASSERT_TRUE(h.Run(seconds(120))) << "acknowledged " << h.acked_data() << " of 20";
  ExpectEveryPacketResolved(h);
  const std::vector<uint32_t>& counts = h.client_trace().pto_counts;
  ASSERT_FALSE(counts.empty());
  EXPECT_GE(*std::max_element(counts.begin(), counts.end()), 3u) << "probes backed off";
  EXPECT_EQ(counts.back(), 0u) << "an acknowledgement ended the back-off";
  EXPECT_GE(h.probe_packets(), 6) << "two probes per timeout";
}

TEST(LossRecoveryHarnessTest, SparseSenderCutsOnceForEachLossEpisode) {
  // One data packet every 50 ms: the flight is a packet or two, so each loss is a large share
  // of it and cuts the window. Lost: the packets sent at about 1 s, 3 s and 10 s.
  Network net;
  // By send order, not by packet number: the 1-RTT space may skip a number, which is never sent.
  const std::set<size_t> dropped = {20, 60, 200};
  net.drop = [dropped, sent = size_t{0}](base::Time, const Datagram& d) mutable {
    return d.to == kServer && dropped.contains(sent++);
  };
  Harness h(std::move(net), 300, milliseconds(50));
  ASSERT_TRUE(h.Run(seconds(60)));
  ExpectEveryPacketResolved(h);

  // Three cuts, one per episode: the first keeps 99 % of the window, the second, within 5 s
  // of it, 76.5 %, the third, 7 s later, 99 % again. Between cuts an application-limited
  // window grows at most slowly; it never falls below 150 datagrams.
  const auto& m = h.client_trace().metrics;
  std::vector<std::pair<ByteCount, ByteCount>> cuts;  // before, after
  for (size_t i = 1; i < m.size(); ++i) {
    if (m[i].cwnd < m[i - 1].cwnd) cuts.emplace_back(m[i - 1].cwnd, m[i].cwnd);
  }
  ASSERT_EQ(cuts.size(), 3u);
  const double factors[] = {0.99, 0.765, 0.99};
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cuts[i].second,
              static_cast<ByteCount>(factors[i] * static_cast<double>(cuts[i].first)));
  }
  EXPECT_EQ(h.client_trace().lost.size(), 3u);
}

}  // namespace
}  // namespace quic::ackhandler
