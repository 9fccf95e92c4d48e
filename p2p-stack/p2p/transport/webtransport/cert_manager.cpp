/*
 * Builds self-signed certificates on a time grid and swaps them on a background task. New fills
 * the slots through Init, then starts Background, which sleeps until an hour before the current
 * certificate ends and calls RollConfig. Each roll shifts the next, current and last slots and
 * rebuilds the cached hash list and address component from them. Rolls hold mx_ exclusively and
 * the readers share it; Init needs no lock because it runs before the roller exists.
 */
#include "p2p-stack/p2p/transport/webtransport/cert_manager.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/error.h"
#include "base/select.h"
#include "base/text.h"
#include "base/timer.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/transport/webtransport/log.h"
#include "p2p-stack/p2p/transport/webtransport/multiaddr.h"

namespace p2p::webtransport {

// With offset 0 and a period of 334 hours, 2025-12-31 23:00 UTC is hour 490,895; 1469 whole
// periods make 490,646, which is 2025-12-21 14:00.
base::WallTime GetCurrentBucketStartTime(base::WallTime t, base::Duration offset) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t m = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const int64_t o = duration_cast<milliseconds>(offset).count();
  const int64_t period = duration_cast<milliseconds>(kCertPeriod).count();
  return base::WallTime(
      duration_cast<base::WallTime::duration>(milliseconds(o + (m - o) / period * period)));
}

base::Result<std::unique_ptr<CertManager>> CertManager::New(crypto::PrivKeyPtr key,
                                                            base::Clock& clock) {
  std::unique_ptr<CertManager> manager(new CertManager(std::move(key), clock));
  if (auto ok = manager->Init(); !ok) return std::unexpected(ok.error());
  // The delay is measured in wall time and then added to clock.Now(), the timeline the timer runs
  // on.
  const base::Duration d = manager->current_config_->End() - kClockSkewAllowance - clock.WallNow();
  logger().Debug("setting timer", {{"duration", base::DurationString(d)}});
  const base::Time first_deadline = clock.Now() + d;
  // The task keeps a bare pointer, which stays valid because the destructor joins the task before
  // the members go.
  CertManager* self = manager.get();
  auto roller = base::Task::Start(
      [self, first_deadline](const base::Context& ctx) { self->Background(ctx, first_deadline); },
      {.name = "wt-certs"});
  if (!roller) return std::unexpected(roller.error());
  manager->roller_ = std::move(*roller);
  return manager;
}

CertManager::~CertManager() { Close(); }

void CertManager::Close() {
  // roller_ is still null when New fails before the task starts. No lock is taken here: the roller
  // may need mx_ to finish a roll before Join can return.
  if (!roller_) return;
  roller_->Cancel();
  roller_->Join();
}

base::Result<void> CertManager::Init() {
  const base::WallTime now = clock_.WallNow();
  auto pub = key_->GetPublic()->Raw();
  if (!pub) return std::unexpected(pub.error());
  if (pub->size() < 2) return std::unexpected(base::Error("public key too short for an offset"));
  // The first two key bytes, low byte first, give 0 to 65,535 minutes, reduced to less than 14
  // days.
  const base::Duration offset = (kCertOffsetUnit * ((*pub)[0] + 256 * (*pub)[1])) % kCertValidity;
  // Looking up the time an hour ago keeps a certificate that has just begun from being served to
  // peers whose clocks run behind.
  const base::WallTime start = GetCurrentBucketStartTime(now - kClockSkewAllowance, offset);
  auto next = NewCertConfig(*key_, start, start + kCertValidity);
  if (!next) return std::unexpected(next.error());
  // The first certificate goes into the next slot so that RollConfig moves it to current and makes
  // its successor, leaving the last slot empty.
  next_config_ = std::move(*next);
  return RollConfig();
}

base::Result<void> CertManager::RollConfig() {
  // The end less the two-hour overlap is one period after the start: a certificate ending
  // 2026-01-04 14:00 is followed by one starting at 12:00 that day.
  const base::WallTime next_start = next_config_->End() - (kCertValidity - kCertPeriod);
  auto fresh = NewCertConfig(*key_, next_start, next_start + kCertValidity);
  // This return comes before any slot has moved.
  if (!fresh) return std::unexpected(fresh.error());
  // The order matters, as each move empties the slot that the following line fills.
  last_config_ = std::move(current_config_);
  current_config_ = std::move(next_config_);
  next_config_ = std::move(*fresh);
  if (auto ok = CacheSerializedCertHashes(); !ok) return ok;
  return CacheAddrComponent();
}

base::Result<void> CertManager::CacheSerializedCertHashes() {
  auto hashes = std::make_shared<std::vector<base::Bytes>>();
  for (const auto& config : {last_config_, current_config_, next_config_}) {
    // The last slot is empty until the first roll after Init.
    if (!config) continue;
    auto mh = multiformats::MultihashSum(multiformats::kSha2_256, config->Der());
    if (!mh)
      return std::unexpected(base::Errorf("failed to encode certificate hash: {}", mh.error()));
    hashes->push_back(std::move(*mh));
  }
  // A new list replaces the old one instead of editing it, since readers may still hold the old
  // pointer.
  serialized_cert_hashes_ = std::move(hashes);
  return {};
}

base::Result<void> CertManager::CacheAddrComponent() {
  auto current = AddrComponentForCert(current_config_->Sha256());
  if (!current) return std::unexpected(current.error());
  multiaddr::Multiaddr addr = std::move(*current);
  if (next_config_) {
    auto next = AddrComponentForCert(next_config_->Sha256());
    if (!next) return std::unexpected(next.error());
    addr = addr.Encapsulate(*next);
  }
  addr_comp_ = std::move(addr);
  return {};
}

void CertManager::Background(const base::Context& ctx, base::Time first_deadline) {
  base::Timer timer(clock_);
  timer.Reset(first_deadline);
  for (;;) {
    bool fired = false;
    base::Select(ctx).OnTimer(timer, [&](base::Time) { fired = true; }).Wait();
    // Waking without the timer having fired means the context was cancelled.
    if (!fired) break;
    timer.SetRead();
    const base::WallTime now = clock_.WallNow();
    std::unique_lock lock(mx_);
    if (auto ok = RollConfig(); !ok) {
      logger().Error("rolling config failed", {{"error", ok.error().Message()}});
    }
    // Past a late wake-up this is zero or less and the next roll follows at once.
    const base::Duration d = current_config_->End() - kClockSkewAllowance - now;
    logger().Debug("rolling certificates", {{"next", base::DurationString(d)}});
    timer.Reset(clock_.Now() + d);
  }
  timer.Stop();
}

::quic::handshake::TLSConfig CertManager::GetConfig() const {
  std::shared_lock lock(mx_);
  return current_config_->TLSConf();
}

multiaddr::Multiaddr CertManager::AddrComponent() const {
  std::shared_lock lock(mx_);
  return addr_comp_;
}

std::shared_ptr<const std::vector<base::Bytes>> CertManager::SerializedCertHashes() const {
  std::shared_lock lock(mx_);
  return serialized_cert_hashes_;
}

}  // namespace p2p::webtransport
