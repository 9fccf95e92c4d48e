#include "p2p-stack/p2p/host/peerstore/pstoremem/addr_stream.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_set>

#include "base/select.h"

namespace p2p::pstoremem {
namespace {

namespace ma = p2p::multiaddr;

std::string ByteKey(const ma::Multiaddr& addr) {
  const base::Bytes bytes = addr.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

bool IsLoopback(const ma::Multiaddr& addr) {
  if (addr.Empty()) return false;
  const ma::Component& first = addr.Components().front();
  const base::Bytes& ip = first.RawValue();
  if (first.Code() == ma::kIp4) return ip.size() == 4 && ip[0] == 127;
  if (first.Code() != ma::kIp6 || ip.size() != 16) return false;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.end(), kLoopback6)) return true;
  return std::equal(ip.begin(), ip.begin() + 12, kMapped4) && ip[12] == 127;
}

// Transports that cost a file descriptor per connection.
bool IsFDCostlyTransport(const ma::Multiaddr& addr) {
  const auto components = addr.Components();
  if (components.size() != 2 || components[1].Code() != ma::kTcp) return false;
  switch (components[0].Code()) {
    case ma::kIp4:
    case ma::kIp6:
    case ma::kDns:
    case ma::kDns4:
    case ma::kDns6:
    case ma::kDnsAddr:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SortAddrList(std::vector<ma::Multiaddr>& addrs) {
  // The classification is taken once per address, so the comparison is a strict weak order over
  // fixed keys. Loopback TCP addresses rank ahead of other non-TCP ones: each kind would sort
  // before the other by the plain rules, which leaves their order undefined.
  struct Keyed {
    int rank;
    std::string bytes;
    ma::Multiaddr addr;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(addrs.size());
  for (ma::Multiaddr& addr : addrs) {
    const bool loopback = IsLoopback(addr);
    const bool tcp = IsFDCostlyTransport(addr);
    const int rank = loopback ? (tcp ? 1 : 0) : (tcp ? 3 : 2);
    keyed.push_back({rank, rank == 3 ? ByteKey(addr) : std::string(), std::move(addr)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.bytes > b.bytes;
  });
  for (size_t i = 0; i < keyed.size(); ++i) addrs[i] = std::move(keyed[i].addr);
}

AddrSubManager::~AddrSubManager() {
  std::list<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Each task's destructor cancels it and waits until it has left the manager.
  tasks.clear();
}

peerstore::AddrChan AddrSubManager::AddrStream(const base::Context& ctx, const peer::ID& p,
                                               std::vector<ma::Multiaddr> initial) {
  auto [sub_ctx, cancel] = base::WithCancel(ctx);
  auto sub = std::make_shared<addrSub>(sub_ctx, cancel);
  {
    std::unique_lock lock(mu_);
    subs_[p].push_back(sub);
  }
  SortAddrList(initial);
  auto out = std::make_shared<base::Chan<ma::Multiaddr>>(0);

  std::lock_guard lock(tasks_mu_);
  tasks_.remove_if([](const std::unique_ptr<base::Task>& task) { return task->IsFinished(); });
  tasks_.push_back(std::make_unique<base::Task>(
      [this, p, sub, initial = std::move(initial), out](const base::Context& task_ctx) mutable {
        Run(task_ctx, p, sub, std::move(initial), out);
      },
      base::TaskOptions{.name = "addr-stream", .parent = sub_ctx}));
  return out;
}

void AddrSubManager::Run(const base::Context& ctx, const peer::ID& p,
                         const std::shared_ptr<addrSub>& sub, std::vector<ma::Multiaddr> initial,
                         const peerstore::AddrChan& out) {
  std::deque<ma::Multiaddr> queue;
  // Never cleared: an address is delivered once per subscription, even after it was removed
  // from the book and added again.
  std::unordered_set<std::string> seen;
  for (ma::Multiaddr& addr : initial) {
    if (seen.insert(ByteKey(addr)).second) queue.push_back(std::move(addr));
  }
  while (!ctx.IsDone()) {
    base::Select select(ctx);
    if (!queue.empty()) {
      select.OnSend(*out, queue.front(), [&](bool delivered) {
        if (delivered) queue.pop_front();
      });
    }
    select.OnReceive(sub->pubch, [&](ma::Multiaddr addr) {
      if (seen.insert(ByteKey(addr)).second) queue.push_back(std::move(addr));
    });
    select.Wait();
  }
  // Broadcasts to this subscription give up from here on, so removing it cannot wait for them.
  sub->cancel();
  RemoveSub(p, sub.get());
  out->Close();
}

void AddrSubManager::RemoveSub(const peer::ID& p, const addrSub* sub) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(p);
  if (it == subs_.end()) return;
  auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() != sub) continue;
    if (list.size() == 1) {
      subs_.erase(it);
      return;
    }
    list[i] = std::move(list.back());
    list.pop_back();
    return;
  }
}

void AddrSubManager::BroadcastAddr(const peer::ID& p, const ma::Multiaddr& addr) {
  std::shared_lock lock(mu_);
  auto it = subs_.find(p);
  if (it == subs_.end()) return;
  for (const auto& sub : it->second) {
    // Fails only once the subscription has ended: nothing more to deliver to it.
    (void)sub->pubch.Push(sub->ctx, addr);
  }
}

}  // namespace p2p::pstoremem
