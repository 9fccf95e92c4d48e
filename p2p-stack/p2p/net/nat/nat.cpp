/*
 * Keeps a table from protocol and internal port to the external port the gateway granted, and a
 * separately held snapshot of the gateway's external address; a lookup joins the two. The
 * constructor reads the address and then starts one background task, which on its timer renews the
 * mappings and re-reads the address. mappingmu_ guards the table and the closed flag, while natmu_
 * serialises add and delete requests and is taken second when both are needed. Closing marks the
 * table closed, then ends the task, whose last act is to delete the mappings on the gateway.
 */
#include "p2p-stack/p2p/net/nat/nat.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/nat/internal/nat/discover.h"

namespace p2p::nat {
namespace {

// Allocated once and not freed, so it can still be used while other statics are being destroyed.
const log::Logger& Log() {
  static const log::Logger& logger = *new log::Logger("nat");
  return logger;
}

constexpr std::string_view kDescription = "libp2p";

// The 16-byte form both gateway kinds deliver, an IPv4 address as IPv4-mapped IPv6.
std::shared_ptr<const base::Endpoint> ExternalAddressOf(internal::nat::NAT& gateway) {
  auto addr = gateway.GetExternalAddress();
  // A failed lookup yields an invalid endpoint, not a null pointer, so GetMapping can dereference
  // the snapshot without a null check.
  if (!addr || !addr->IsValid()) return std::make_shared<const base::Endpoint>();
  std::array<uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto ip = addr->IPBytes();
  std::copy(ip.begin(), ip.end(), bytes.end() - ip.size());
  return std::make_shared<const base::Endpoint>(base::Endpoint::FromBytes(bytes, 0).value());
}

}  // namespace

// nat_ is declared before extAddr_ and so is initialised first, which the lookup through *nat_
// relies on. This first lookup runs on the constructing thread.
NAT::NAT(std::shared_ptr<internal::nat::NAT> gateway, base::Clock& clock)
    : nat_(std::move(gateway)), extAddr_(ExternalAddressOf(*nat_)), clock_(clock) {
  if (auto device = nat_->GetDeviceAddress()) {
    Log().Debugf("DiscoverGateway address: {}", device->IPString());
  } else {
    Log().Debugf("DiscoverGateway address error: {}", device.error().Message());
  }
  // Started last, because background uses the clock, the locks and the table at once from another
  // thread.
  task_ = std::make_unique<base::Task>([this](const base::Context& ctx) { background(ctx); },
                                       base::TaskOptions{.name = "nat-refresh"});
}

NAT::~NAT() { (void)Close(); }

base::Result<void> NAT::AddMapping(const base::Context& ctx, std::string_view protocol,
                                   uint16_t port) {
  if (auto ok = internal::nat::CheckProtocol(protocol); !ok) return ok;
  std::unique_lock lock(mappingmu_);
  if (closed_) return std::unexpected(base::Error("closed"));
  entry key{std::string(protocol), port};
  // A failed attempt stores 0, which keeps the key in the table for the next refresh. Adding a key
  // again asks the gateway again and replaces the port.
  mappings_[key] = establishMapping(ctx, key.protocol, port);
  return {};
}

base::Result<void> NAT::RemoveMapping(const base::Context& ctx, std::string_view protocol,
                                      uint16_t port) {
  if (auto ok = internal::nat::CheckProtocol(protocol); !ok) return ok;
  std::unique_lock lock(mappingmu_);
  auto it = mappings_.find(entry{std::string(protocol), port});
  if (it == mappings_.end()) return std::unexpected(base::Error("unknown mapping"));
  // Forgotten before the gateway is asked, so a failed deletion is returned to the caller but the
  // mapping is no longer refreshed.
  mappings_.erase(it);
  std::lock_guard gateway(natmu_);
  return nat_->DeletePortMapping(ctx, protocol, port);
}

std::optional<base::Endpoint> NAT::GetMapping(std::string_view protocol, uint16_t port) {
  std::unique_lock lock(mappingmu_);
  const std::shared_ptr<const base::Endpoint> ext = extAddr_.load();
  if (!ext->IsValid()) return std::nullopt;
  auto it = mappings_.find(entry{std::string(protocol), port});
  // Port 0 marks a mapping the gateway has not granted yet.
  if (it == mappings_.end() || it->second == 0) return std::nullopt;
  base::Endpoint mapped = *ext;
  mapped.SetPort(it->second);
  return mapped;
}

base::Result<void> NAT::Close() {
  close_once_.Do([this] {
    {
      // Set under the lock before the task ends: an AddMapping that got in first is in the table
      // when deleteAll runs, and a later one is refused. The lock must be released before Join,
      // since deleteAll takes it on the task's thread and would otherwise deadlock.
      std::unique_lock lock(mappingmu_);
      closed_ = true;
    }
    task_->Cancel();
    task_->Join();
  });
  return {};
}

uint16_t NAT::establishMapping(const base::Context& ctx, const std::string& protocol,
                               uint16_t port) {
  Log().Debugf("Attempting port map: {}/{}", protocol, port);
  // One budget for both attempts, so that callers queued behind mappingmu_ (GetMapping) wait
  // for at most one budget when the gateway hangs.
  auto [budget, cancel] = base::WithDeadline(ctx, internal::nat::OperationDeadline(ctx));
  base::Result<uint16_t> mapped = 0;
  {
    std::lock_guard gateway(natmu_);
    mapped = nat_->AddPortMapping(budget, protocol, port, kDescription, kMappingDuration);
    // A lease without limit for gateways that refuse timed ones. Not for NAT-PMP, where
    // lifetime 0 deletes the mapping: the retry would tear down what it asks for.
    if (!mapped && nat_->Type() != internal::nat::kTypeNATPMP) {
      mapped = nat_->AddPortMapping(budget, protocol, port, kDescription, base::Duration(0));
    }
  }
  cancel();
  if (!mapped) {
    Log().Warnf("failed to establish port mapping: {}", mapped.error().Message());
    return 0;
  }
  // A success with port 0 is treated as a failure, because 0 in the table means not mapped.
  if (*mapped == 0) {
    Log().Warn("failed to establish port mapping: newport = 0");
    return 0;
  }
  Log().Debugf("NAT Mapping: {} --> {} ({})", *mapped, port, protocol);
  return *mapped;
}

// One timer serves both schedules by being armed for the earlier due time: after the start it
// fires at 15 s for the address, then at 20 s for the mappings.
void NAT::background(const base::Context& ctx) {
  const base::Time start = clock_.Now();
  base::Time next_mappings = start + kMappingRefresh;
  base::Time next_address = start + kAddressRefresh;
  base::Timer timer(clock_);
  timer.Reset(std::min(next_mappings, next_address));
  while (!ctx.IsDone()) {
    std::optional<base::Time> fired;
    base::Select(ctx).OnTimer(timer, [&](base::Time t) { fired = t; }).Wait();
    // Nothing fired, so the wait ended because the context is done.
    if (!fired) break;
    timer.SetRead();
    if (*fired >= next_mappings) {
      refreshMappings(ctx);
      // Counted from the end of the pass, so a slow gateway delays the next refresh instead of
      // making refreshes pile up.
      next_mappings = clock_.Now() + kMappingRefresh;
    }
    if (*fired >= next_address) {
      storeExternalAddress();
      next_address = clock_.Now() + kAddressRefresh;
    }
    timer.Reset(std::min(next_mappings, next_address));
  }
  timer.Stop();
  deleteAll();
}

void NAT::refreshMappings(const base::Context& ctx) {
  std::vector<entry> entries;
  {
    std::unique_lock lock(mappingmu_);
    for (const auto& [key, port] : mappings_) entries.push_back(key);
  }
  // The gateway is asked without mappingmu_, so GetMapping never waits for a whole refresh.
  std::vector<std::pair<entry, uint16_t>> results;
  for (const entry& key : entries) {
    results.emplace_back(key, establishMapping(ctx, key.protocol, key.port));
  }
  std::unique_lock lock(mappingmu_);
  for (const auto& [key, port] : results) {
    // A mapping removed meanwhile stays removed.
    if (auto it = mappings_.find(key); it != mappings_.end()) it->second = port;
  }
}

void NAT::storeExternalAddress() { extAddr_.store(ExternalAddressOf(*nat_)); }

void NAT::deleteAll() {
  std::unique_lock lock(mappingmu_);
  // The task's own context is already done here, so the deletions run under a fresh one. Its
  // budget covers the whole loop, not each mapping.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kMappingBudget);
  for (const auto& [key, port] : mappings_) {
    // Entries with port 0 are deleted too, and errors are dropped so that one failure does not
    // stop the rest.
    std::lock_guard gateway(natmu_);
    (void)nat_->DeletePortMapping(ctx, key.protocol, key.port);
  }
  mappings_.clear();
  cancel();
}

base::Result<std::unique_ptr<NAT>> DiscoverNAT(const base::Context& ctx) {
  auto gateway = internal::nat::DiscoverGateway(ctx);
  if (!gateway) return std::unexpected(std::move(gateway).error());
  return std::make_unique<NAT>(std::move(*gateway), base::RealClock());
}

}  // namespace p2p::nat
