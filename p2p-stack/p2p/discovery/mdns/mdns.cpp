/*
 * Announces the node over multicast DNS and looks for others of the same service type. Start
 * registers a responder, then starts two tasks joined by a channel: the browse task fills it, and
 * the results task runs processInstance on what it pops, which starts a report task for each peer
 * it passes on. The browse task closes the channel as it ends, which lets the results task end;
 * Stop relies on this when it joins them in that order.
 */
#include "p2p-stack/p2p/discovery/mdns/mdns.h"

#include <algorithm>

#include "p2p-stack/core/network/network.h"
#include "p2p-stack/dnssd/browser.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::mdns {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kMaxTxtString = 255;

const log::Logger& Log() {
  // The logger is deliberately not deleted, so it stays usable while static objects are destroyed
  // at exit.
  static const log::Logger& logger = *new log::Logger("mdns");
  return logger;
}

// The value of the first ip4 and of the first ip6 first component, in that order.
std::vector<base::Bytes> HostAddresses(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::optional<base::Bytes> v4;
  std::optional<base::Bytes> v6;
  for (const multiaddr::Multiaddr& addr : addrs) {
    if (addr.Components().empty()) continue;
    const multiaddr::Component& first = addr.Components().front();
    if (first.Code() == multiaddr::kIp4 && !v4) v4 = first.RawValue();
    if (first.Code() == multiaddr::kIp6 && !v6) v6 = first.RawValue();
  }
  // At most one address per family, however many transports share it. The result is empty when no
  // address starts with an IP, which startServer turns into an error.
  std::vector<base::Bytes> out;
  if (v4) out.push_back(*v4);
  if (v6) out.push_back(*v6);
  return out;
}

}  // namespace

std::string mdnsService::RandomInstanceName(base::Random& random) {
  // 32 plus 0 to 31 gives at most 63 characters, the longest label DNS allows.
  std::string name(32 + random.Uint64n(32), ' ');
  for (char& c : name) c = kAlphabet[random.Uint64n(kAlphabet.size())];
  return name;
}

mdnsService::mdnsService(std::shared_ptr<host::Host> host, std::string serviceName,
                         std::shared_ptr<Notifee> notifee)
    : host_(std::move(host)),
      serviceName_(serviceName.empty() ? std::string(kDefaultServiceName) : std::move(serviceName)),
      peerName_(RandomInstanceName(base::PseudoRandomSource())),
      ctx_(base::WithCancel(base::Background())),
      notifee_(std::move(notifee)) {}

mdnsService::~mdnsService() { Stop(); }

std::unique_ptr<mdnsService> NewMdnsService(std::shared_ptr<host::Host> host,
                                            std::string serviceName,
                                            std::shared_ptr<Notifee> notifee) {
  return std::make_unique<mdnsService>(std::move(host), std::move(serviceName), std::move(notifee));
}

base::Result<void> mdnsService::Start() {
  // When announcing fails, no task is started and the caller gets the error. A failure to browse
  // is just logged, so Start succeeds with the node announced but finding nobody.
  if (auto registered = startServer(); !registered) return registered;
  startResolver();
  return {};
}

base::Result<void> mdnsService::startServer() {
  auto listen = host_->Network()->InterfaceListenAddresses();
  if (!listen) return std::unexpected(listen.error());
  // Each address carries the node's ID, which processInstance needs on the receiving side to tell
  // whose address it is.
  auto addrs = peer::AddrInfoToP2pAddrs(peer::AddrInfo{host_->ID(), *listen});
  if (!addrs) return std::unexpected(addrs.error());
  dnssd::ServiceInstance instance{.instance = peerName_,
                                  .service = serviceName_,
                                  .domain = std::string(kMdnsDomain),
                                  .host = peerName_,
                                  .port = kServicePort,
                                  .addresses = HostAddresses(*addrs),
                                  .txt = {}};
  for (const multiaddr::Multiaddr& addr : *addrs) {
    if (!multiaddr::IsThinWaist(addr)) continue;
    std::string txt = std::string(kDnsaddrPrefix) + addr.String();
    // One character-string holds 255 bytes; a cut address would be a wrong one.
    if (txt.size() > kMaxTxtString) {
      Log().Debug("address too long for a TXT string", {{"addr", addr.String()}});
      continue;
    }
    instance.txt.push_back(std::move(txt));
  }
  if (instance.addresses.empty())
    return std::unexpected(base::Error("didn't find any IP addresses"));
  auto server = dnssd::Responder::Register(std::move(instance));
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  return {};
}

void mdnsService::startResolver() {
  // Held by both tasks, so the channel lives until the later one lets go of it.
  auto entries = std::make_shared<base::Chan<dnssd::ServiceInstance>>(kResultQueueSize);
  // The consumer waits with the background context, so cancelling ctx_ does not end it; closing
  // the channel does.
  auto process = base::Task::Start(
      [this, entries](const base::Context&) {
        while (auto instance = entries->Pop(base::Background())) processInstance(*instance);
      },
      {.name = "mdns-results"});
  if (!process) {
    Log().Debug("mdns resolver failed", {{"error", process.error().Message()}});
    return;
  }
  processTask_ = std::move(*process);
  auto browse = base::Task::Start(
      [this, entries](const base::Context&) {
        auto browsed = dnssd::Browse(ctx_.first, serviceName_, std::string(kMdnsDomain), *entries);
        if (!browsed) {
          Log().Debug("mdns resolver failed", {{"error", browsed.error().Message()}});
        }
        entries->Close();  // also when the browser never ran
      },
      {.name = "mdns-browse"});
  if (!browse) {
    Log().Debug("mdns resolver failed", {{"error", browse.error().Message()}});
    // No browse task will close the channel now. Without this the results task would wait for
    // ever, and Stop with it.
    entries->Close();
    return;
  }
  browseTask_ = std::move(*browse);
}

void mdnsService::processInstance(const dnssd::ServiceInstance& instance) {
  std::vector<multiaddr::Multiaddr> addrs;
  for (const std::string& txt : instance.txt) {
    if (!txt.starts_with(kDnsaddrPrefix)) {
      Log().Debug("missing dnsaddr prefix");
      continue;
    }
    auto addr = multiaddr::Multiaddr::Parse(std::string_view(txt).substr(kDnsaddrPrefix.size()));
    if (!addr) {
      Log().Debugf("failed to parse multiaddr: {}", addr.error().Message());
      continue;
    }
    addrs.push_back(std::move(*addr));
  }
  auto infos = peer::AddrInfosFromP2pAddrs(addrs);
  // A string that does not parse is skipped alone, but from here the instance stands or falls as a
  // whole: one address without a peer ID drops it.
  if (!infos) {
    Log().Debugf("failed to get peer info: {}", infos.error().Message());
    return;
  }
  for (peer::AddrInfo& info : *infos) {
    // This node announces the type it browses for, so its own instance can come back.
    if (info.ID == host_->ID()) continue;
    // Finished tasks leave before the count, so the limit applies to reports still running.
    // Without this, 64 reports in total would use it up.
    std::erase_if(reportTasks_,
                  [](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
    // Dropping the peer instead of waiting keeps a slow notifee from stalling the results task.
    if (reportTasks_.size() >= kMaxPendingReports) {
      droppedReports_.fetch_add(1);
      continue;
    }
    auto report = base::Task::Start(
        [notifee = notifee_, info = std::move(info)](const base::Context&) mutable {
          notifee->HandlePeerFound(std::move(info));
        },
        // The caller's own work runs here (a notifee dials the peer), not just ours.
        {.name = "mdns-report", .parent = ctx_.first, .stack_size = 1024 * 1024});
    if (!report) {  // the system refused a thread
      droppedReports_.fetch_add(1);
      continue;
    }
    reportTasks_.push_back(std::move(*report));
  }
}

base::Result<void> mdnsService::Close() {
  Stop();
  return {};
}

// The order matters. Cancelling ctx_ ends the browse, whose task then closes the channel, and that
// ends the results task. Only then has reportTasks_ lost its writer and can be cleared; doing it
// earlier would race with processInstance. The pointers may be null, so this also serves a service
// that was never started.
void mdnsService::Stop() {
  ctx_.second();
  if (server_) {
    server_->Shutdown();
    server_.reset();
  }
  browseTask_.reset();  // joins
  processTask_.reset();
  reportTasks_.clear();  // joins: no report comes after Close
}

}  // namespace p2p::mdns
