/*
 * Keeps the gateway's port mappings in step with the addresses the network listens on. One task
 * does the work: it discovers the gateway, subscribes to listen changes, and then runs doSync once
 * at the start and again whenever the shared signal is raised. GetMapping runs on the callers'
 * threads and meets the task only at nat_, which natMx_ guards. If discovery fails the task ends,
 * and lookups keep returning nullopt. Close cancels the task and joins it; the task itself
 * unsubscribes and closes the mapper on its way out.
 */
#include "p2p-stack/p2p/host/basic/natmgr.h"

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/host/basic/log.h"
#include "p2p-stack/p2p/net/nat/nat.h"

namespace p2p::basic {
namespace {

// The nat package's mapper seen through the manager's interface.
class natAdapter final : public nat {
 public:
  explicit natAdapter(std::unique_ptr<p2p::nat::NAT> mapper) : mapper_(std::move(mapper)) {}
  base::Result<void> AddMapping(const base::Context& ctx, std::string_view protocol,
                                uint16_t port) override {
    return mapper_->AddMapping(ctx, protocol, port);
  }
  base::Result<void> Close() override { return mapper_->Close(); }
  std::optional<base::Endpoint> GetMapping(std::string_view protocol, uint16_t port) override {
    return mapper_->GetMapping(protocol, port);
  }
  base::Result<void> RemoveMapping(const base::Context& ctx, std::string_view protocol,
                                   uint16_t port) override {
    return mapper_->RemoveMapping(ctx, protocol, port);
  }

 private:
  std::unique_ptr<p2p::nat::NAT> mapper_;
};

// What a mapping is keyed by. The IP address is left out, so listen addresses that differ only in
// it share one mapping. The defaulted comparison serves both the map's ordering and the equality
// std::find needs.
struct entry {
  std::string protocol;
  uint16_t port = 0;
  friend auto operator<=>(const entry&, const entry&) = default;
};

// Accepts the text only if all of it is a number that fits 16 bits: "65536" fails with a range
// error, and "80x" leaves `end` short of the text's end.
std::optional<uint16_t> PortOf(const multiaddr::Component& c) {
  const std::string text = c.Value();
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool IsMappable(base::ByteSpan ip) {
  return multiaddr::IsGlobalUnicastIP(ip) || multiaddr::IsUnspecifiedIP(ip);
}

const char* TransportName(int code) {
  if (code == multiaddr::kTcp) return "tcp";
  if (code == multiaddr::kUdp) return "udp";
  return nullptr;
}

// The TCP or UDP address of "/ip4|ip6/<ip>/tcp|udp/<port>" (after an optional zone).
base::Result<std::pair<std::string, base::Endpoint>> ToNetAddr(const multiaddr::Multiaddr& addr) {
  std::span<const multiaddr::Component> c = addr.Components();
  if (!c.empty() && c.front().Code() == multiaddr::kIp6Zone) c = c.subspan(1);
  if (c.size() != 2 || TransportName(c[1].Code()) == nullptr) {
    return std::unexpected(base::Error("not a TCP or UDP address"));
  }
  const auto port = PortOf(c[1]);
  // Port 0 is only a filler here, so that a bad port and a bad IP address can be rejected by the
  // one check below.
  const auto ip = base::Endpoint::FromBytes(c[0].RawValue(), port.value_or(0));
  if (!port || !ip) return std::unexpected(base::Error("invalid IP address or port"));
  return std::pair{std::string(TransportName(c[1].Code())), *ip};
}

// An IPv4-mapped address as plain IPv4, so that it becomes /ip4.
base::Endpoint Unmapped(const base::Endpoint& addr) {
  const auto ip = addr.IPBytes();
  constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() != 16 || !std::equal(ip.begin(), ip.begin() + 12, kPrefix)) return addr;
  return base::Endpoint::FromBytes(ip.subspan(12), addr.Port()).value_or(addr);
}

class natManager final : public NATManager {
 public:
  natManager(network::Network& net, DiscoverNATFunc discover)
      : net_(net), discover_(std::move(discover)) {
    // Started in the constructor's body, when the members that background uses already exist.
    task_ = std::make_unique<base::Task>([this](const base::Context& ctx) { background(ctx); },
                                         base::TaskOptions{.name = "nat-manager"});
  }
  // Joins the task before any member is destroyed, since the task works on `this`.
  ~natManager() override { (void)Close(); }

  base::Result<void> Close() override {
    // Makes a second Close, such as the destructor's after an explicit one, do nothing. Cancelling
    // also ends a discovery in progress, as its context derives from the task's, so the join need
    // not sit out the whole timeout.
    close_once_.Do([this] {
      task_->Cancel();
      task_->Join();
    });
    return {};
  }

  // False while discovery runs and after it has failed. Once true it stays so, even after Close,
  // because nat_ is not cleared.
  bool HasDiscoveredNAT() override {
    std::shared_lock lock(natMx_);
    return nat_ != nullptr;
  }

  std::optional<multiaddr::Multiaddr> GetMapping(const multiaddr::Multiaddr& addr) override;

 private:
  // Listen and ListenClose ask for a sync; one pending request stands for any number.
  struct nmgrNetNotifiee final : network::Notifiee {
    explicit nmgrNetNotifiee(std::shared_ptr<base::Signal> sync) : syncFlag(std::move(sync)) {}
    void Connected(network::Network&, const std::shared_ptr<network::Conn>&) override {}
    void Disconnected(network::Network&, const std::shared_ptr<network::Conn>&) override {}
    void Listen(network::Network&, const multiaddr::Multiaddr&) override { syncFlag->Raise(); }
    void ListenClose(network::Network&, const multiaddr::Multiaddr&) override { syncFlag->Raise(); }
    std::shared_ptr<base::Signal> syncFlag;
  };

  void background(const base::Context& ctx);
  void doSync(const base::Context& ctx);

  network::Network& net_;
  DiscoverNATFunc discover_;
  std::shared_mutex natMx_;
  std::unique_ptr<nat> nat_;
  // Shared with the notifiee, which the network may still hold briefly after StopNotify.
  std::shared_ptr<base::Signal> syncFlag_ = std::make_shared<base::Signal>();
  // Run by the task alone; true marks an entry still listened on during a sync.
  std::map<entry, bool> tracked_;
  base::Once<void> close_once_;
  std::unique_ptr<base::Task> task_;
};

void natManager::background(const base::Context& ctx) {
  std::shared_ptr<network::Notifiee> notifiee;
  {
    // The timeout applies to discovery alone; the syncs later use the task's own context.
    auto [discovery_ctx, cancel] = base::WithTimeout(ctx, kDiscoveryTimeout);
    auto found = discover_(discovery_ctx);
    cancel();
    if (!found) {
      Log().Infof("DiscoverNAT error:{}", found.error().Message());
      return;
    }
    // The only write to nat_. The task may afterwards read the pointer without the lock, but other
    // threads may not.
    std::unique_lock lock(natMx_);
    nat_ = std::move(*found);
  }
  notifiee = std::make_shared<nmgrNetNotifiee>(syncFlag_);
  // Subscribing comes before the first sync: an address added in between raises the signal and is
  // picked up by the next round, where the opposite order could lose it.
  net_.Notify(notifiee);
  while (!ctx.IsDone()) {
    doSync(ctx);
    base::Select(ctx).OnSignal(*syncFlag_, [] {}).Wait();
  }
  net_.StopNotify(notifiee);
  // The lock keeps GetMapping from using the mapper while it is being closed.
  std::unique_lock lock(natMx_);
  (void)nat_->Close();
}

// Marks and sweeps: clears the marks, sets them again for ports still listened on, removes what
// stayed unmarked and then maps the new ports. New entries wait in `added`, so that the sweep does
// not take them for stale ones.
void natManager::doSync(const base::Context& ctx) {
  for (auto& [key, listened] : tracked_) listened = false;
  std::vector<entry> added;
  for (const multiaddr::Multiaddr& addr : net_.ListenAddresses()) {
    auto [first, rest] = multiaddr::SplitFirst(addr);
    // A non-empty rest is what allows `next` to be dereferenced below.
    if (!first || rest.Empty()) continue;
    if (first->Code() != multiaddr::kIp4 && first->Code() != multiaddr::kIp6) continue;
    if (!IsMappable(first->RawValue())) continue;
    auto [next, tail] = multiaddr::SplitFirst(rest);
    const char* protocol = TransportName(next->Code());
    const auto port = PortOf(*next);
    if (protocol == nullptr || !port) continue;
    entry key{protocol, *port};
    if (auto it = tracked_.find(key); it != tracked_.end()) {
      it->second = true;
    } else if (std::find(added.begin(), added.end(), key) == added.end()) {
      added.push_back(std::move(key));
    }
  }
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    if (it->second) {
      ++it;
      continue;
    }
    (void)nat_->RemoveMapping(ctx, it->first.protocol, it->first.port);
    // erase returns the next entry, so the loop advances only by hand in the other branch.
    it = tracked_.erase(it);
  }
  for (const entry& key : added) {
    if (auto ok = nat_->AddMapping(ctx, key.protocol, key.port); !ok) {
      Log().Errorf("failed to port-map {} port {}: {}", key.protocol, key.port,
                   ok.error().Message());
    }
    // Kept even when refused: asking again on every sync would only repeat the refusal.
    tracked_[key] = false;
  }
}

std::optional<multiaddr::Multiaddr> natManager::GetMapping(const multiaddr::Multiaddr& addr) {
  // Held for the whole lookup, so the task cannot close the mapper in the middle of it.
  std::unique_lock lock(natMx_);
  if (!nat_) return std::nullopt;
  const auto components = addr.Components();
  size_t cut = 0;
  while (cut < components.size() && TransportName(components[cut].Code()) == nullptr) ++cut;
  // Moves past the tcp or udp part. Without one `cut` already equals the size, and the minimum
  // keeps it in range.
  cut = std::min(cut + 1, components.size());
  const multiaddr::Multiaddr transport(
      std::vector<multiaddr::Component>(components.begin(), components.begin() + cut));
  const multiaddr::Multiaddr rest(
      std::vector<multiaddr::Component>(components.begin() + cut, components.end()));
  if (!multiaddr::IsThinWaist(transport)) return std::nullopt;

  auto net_addr = ToNetAddr(transport);
  if (!net_addr) {
    Log().Errorf("error parsing net multiaddr {:?}: {}", transport.String(),
                 net_addr.error().Message());
    return std::nullopt;
  }
  const auto& [protocol, local] = *net_addr;
  // The same test as in doSync, so an address that never led to a mapping is not given one that
  // belongs to another address on its port.
  if (!IsMappable(local.IPBytes())) return std::nullopt;
  const auto external = nat_->GetMapping(protocol, local.Port());
  if (!external) return std::nullopt;

  const base::Endpoint mapped_addr = Unmapped(*external);
  auto mapped = network::FromNetAddr({protocol, mapped_addr.String()});
  if (!mapped) {
    Log().Errorf("mapped addr can't be turned into a multiaddr {:?}: {}", mapped_addr.String(),
                 mapped.error().Message());
    return std::nullopt;
  }
  // `rest` is empty for a bare TCP or UDP address, and then the mapped address is already the
  // answer.
  return rest.Empty() ? *mapped : mapped->Encapsulate(rest);
}

}  // namespace

// Wraps the mapper that was found in a natAdapter, which takes ownership of it; a discovery error
// is passed on as it is.
DiscoverNATFunc DefaultDiscoverNAT() {
  return [](const base::Context& ctx) -> base::Result<std::unique_ptr<nat>> {
    auto mapper = p2p::nat::DiscoverNAT(ctx);
    if (!mapper) return std::unexpected(std::move(mapper).error());
    return std::make_unique<natAdapter>(std::move(*mapper));
  };
}

std::unique_ptr<NATManager> NewNATManager(network::Network& net, DiscoverNATFunc discover) {
  return std::make_unique<natManager>(net, std::move(discover));
}

}  // namespace p2p::basic
