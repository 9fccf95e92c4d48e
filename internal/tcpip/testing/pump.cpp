/*
 * Forwards packets between devices on background tasks. Pump runs the same loop once per
 * direction, each with its own generator, queue and counters, sharing just the forwarded total; a
 * packet passes the outage, loss, duplication and reordering steps in that order, and delay is
 * applied last, on sending. Hub instead runs one reader per member and routes by destination
 * address. Both stop their tasks before the state those tasks read goes away.
 */
#include "internal/tcpip/testing/pump.h"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"

namespace zerla::tcpip::testing {

Pump::Pump(forwarding::PacketDevice& a, forwarding::PacketDevice& b, Impairment a_to_b,
           Impairment b_to_a, uint64_t seed)
    : a_to_b_(std::move(a_to_b)), b_to_a_(std::move(b_to_a)) {
  ab_ = std::make_unique<base::Task>(
      [this, &a, &b, seed](const base::Context& ctx) { Run(ctx, a, b, a_to_b_, seed); },
      base::TaskOptions{.name = "pump-ab"});
  // The second direction takes the next seed, so seed 1 gives generators 1 and 2: different drops
  // each way, both repeatable.
  ba_ = std::make_unique<base::Task>(
      [this, &a, &b, seed](const base::Context& ctx) { Run(ctx, b, a, b_to_a_, seed + 1); },
      base::TaskOptions{.name = "pump-ba"});
}

Pump::~Pump() {
  ab_.reset();
  ba_.reset();
}

void Pump::Run(const base::Context& ctx, forwarding::PacketDevice& from,
               forwarding::PacketDevice& to, const Impairment& how, uint64_t seed) {
  base::SeededRandom rng(seed);
  // A probability of 0.02 is true for draws below 20,000 out of a million. Zero draws nothing, so
  // an unused impairment does not shift the random sequence of the others.
  auto chance = [&](double p) { return p > 0 && double(rng.Uint64n(1'000'000)) < p * 1e6; };
  std::deque<std::pair<base::Time, base::Bytes>> delayed;
  std::optional<base::Bytes> held;
  int behind_held = 0;
  uint64_t seen = 0;
  std::optional<base::Time> outage_end;
  std::vector<uint8_t> buf(65536);
  base::Clock& clock = base::RealClock();
  auto send = [&](base::Bytes packet) {
    // The delay is the same for every packet of a direction, so the queue stays sorted by due time
    // and its front is the next to go.
    if (how.delay > base::Duration{}) {
      delayed.emplace_back(clock.Now() + how.delay, std::move(packet));
      return;
    }
    (void)to.Write(packet);
    forwarded_.fetch_add(1);
  };
  while (!ctx.IsDone()) {
    std::optional<base::Result<size_t>> got;
    if (delayed.empty()) {
      got = from.Read(ctx, buf);
    } else {
      // With packets waiting, the read lasts only until the first falls due; otherwise a quiet
      // sender would hold them back.
      auto [read_ctx, cancel] = base::WithDeadline(ctx, delayed.front().first);
      got = from.Read(read_ctx, buf);
      cancel();
    }
    const base::Time now = clock.Now();
    while (!delayed.empty() && delayed.front().first <= now) {
      (void)to.Write(delayed.front().second);
      forwarded_.fetch_add(1);
      delayed.pop_front();
    }
    if (!*got) {
      if (ctx.IsDone()) return;
      if (got->error().IsTimeout()) continue;  // a delayed packet fell due
      return;                                  // the device closed
    }
    base::Bytes packet(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**got));
    ++seen;
    // The packet that reaches the count is itself dropped: with outage_after 10, the tenth is the
    // first to go. seen also counts packets lost later in the loop.
    if (how.outage_after != 0 && seen == how.outage_after) outage_end = now + how.outage;
    if (outage_end && now < *outage_end) continue;
    if (chance(how.loss)) continue;
    if (chance(how.duplicate)) send(packet);
    if (how.reorder_every > 0) {
      if (held) {
        send(std::move(packet));
        // With reorder_every 10, packet 10 is held, 11, 12 and 13 go out, then 10. Release depends
        // on later packets, not on time, and an extra duplicate does not count towards the three.
        if (++behind_held == 3) {
          send(std::move(*held));
          held.reset();
        }
        continue;
      }
      if (seen % how.reorder_every == 0) {
        held = std::move(packet);
        behind_held = 0;
        continue;
      }
    }
    send(std::move(packet));
  }
}

Hub::Hub(std::vector<Member> members) : members_(std::move(members)) {
  for (const Member& from : members_) {
    tasks_.push_back(std::make_unique<base::Task>(
        [this, from](const base::Context& ctx) {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto n = from.device->Read(ctx, buf);
            if (!n) return;
            // An IPv4 header has at least 20 bytes, with the destination at offset 16; anything
            // shorter is skipped before that load.
            if (*n < 20) continue;
            uint32_t dst = base::LoadUint32(std::span(buf).subspan(16));
            for (const Member& to : members_) {
              if (to.address == dst) (void)to.device->Write(std::span(buf).first(*n));
            }
          }
        },
        base::TaskOptions{.name = "hub"}));
  }
}

Hub::~Hub() { tasks_.clear(); }

}  // namespace zerla::tcpip::testing
