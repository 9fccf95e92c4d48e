/*
 * Finds the Internet gateway by searching for UPnP devices and asking the default gateway over
 * NAT-PMP at the same time. Each search runs as a task and hands its gateways and errors over a
 * channel to discoverNATs, which merges them on its own thread until both are finished or the
 * context ends. DiscoverGateway then picks one gateway, or fails with the collected errors if
 * there is none. A failure in one device or one search is recorded and does not stop the others.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/discover.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/select.h"
#include "base/task.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/nat/internal/nat/description.h"
#include "p2p-stack/p2p/net/nat/internal/nat/interfaces.h"
#include "p2p-stack/p2p/net/nat/internal/nat/natpmp_nat.h"
#include "p2p-stack/p2p/net/nat/internal/nat/ssdp.h"
#include "p2p-stack/p2p/net/nat/internal/nat/upnp_nat.h"

namespace p2p::internal::nat {
namespace {

const log::Logger& Log() {
  // Allocated once and never destroyed, so a task that logs while the process exits still finds
  // it.
  static const log::Logger& logger = *new log::Logger("internal/nat");
  return logger;
}

// The two device types are sent as search targets; the service types are compared whole, version
// included.
constexpr const char* kWANConnectionDevice1 = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr const char* kWANConnectionDevice2 = "urn:schemas-upnp-org:device:WANConnectionDevice:2";
constexpr const char* kWANIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kWANIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr const char* kWANPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
// Two targeted searches and a generic one wait 2 + 2 + 5 = 9 seconds in all if nothing is found
// and the context allows it.
constexpr base::Duration kTargetSearchWait = base::seconds(2);
constexpr base::Duration kGenericSearchWait = base::seconds(5);
constexpr int kMaxIGDevs = 3;

// Messages separated by blanks within brackets, as in "[first second]"; an empty list gives "[]".
std::string ErrorList(const std::vector<base::Error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) out += (i ? " " : "") + errs[i].Message();
  return out + "]";
}

// `wait`, or less when the context's deadline is nearer; zero once it has passed.
base::Duration WaitWithin(const base::Context& ctx, base::Duration wait) {
  if (auto deadline = ctx.Deadline()) {
    // With 1.5 seconds left, a wait of 2 seconds becomes 1.5.
    wait = std::min(wait, *deadline - base::RealClock().Now());
  }
  return std::max(wait, base::Duration::zero());
}

// One SSDP search, its wait cut to the context's deadline.
base::Result<std::vector<SSDPAnswer>> Search(const base::Context& ctx, const char* target,
                                             base::Duration wait) {
  // Once the caller gave up, no new search goes out.
  if (ctx.IsDone()) return std::unexpected(ctx.Cause());
  wait = WaitWithin(ctx, wait);
  // The deadline can pass after the check above; a search with no time to listen is reported as
  // expired and not sent.
  if (wait <= base::Duration::zero()) return std::unexpected(base::kDeadlineExceeded);
  return SSDPSearch(ctx, target, wait);
}

// One UPnP discovery run. Every step appends what it finds, or why it failed, to the natsAndErrs
// given at construction, so the methods return nothing and a failure ends only its own step.
class UPnPSearch {
 public:
  UPnPSearch(const base::Context& ctx, natsAndErrs& out) : ctx_(ctx), out_(out) {
    auto addrs = InterfaceAddrs();
    if (addrs) {
      addrs_ = std::move(*addrs);
    } else {
      // The search goes on without the list; addrs_ then stays empty.
      out_.errs.push_back(addrs.error());
    }
  }

  void SearchTarget(const char* target) {
    auto answers = Search(ctx_, target, kTargetSearchWait);
    if (!answers) return out_.errs.push_back(answers.error());
    // Devices are contacted one after another, and only once the whole search wait is over.
    for (const SSDPAnswer& a : *answers) HandleLocation(a.location);
  }

  void GenericIGDevs() {
    auto answers = Search(ctx_, "ssdp:all", kGenericSearchWait);
    if (!answers) return out_.errs.push_back(answers.error());
    int handled = 0;
    for (const SSDPAnswer& a : *answers) {
      // A substring match, so that devices of any version pass; a search for "ssdp:all" also
      // brings answers from unrelated devices.
      if (a.st.find("InternetGatewayDevice") == std::string::npos) continue;
      if (handled == kMaxIGDevs) {
        Log().Debug("found more than maxIGDevs UPnP devices, stopping search");
        return;
      }
      // Counted before the device is tried, so one that fails uses up a place too. The fourth
      // match ends the search.
      ++handled;
      HandleLocation(a.location);
    }
  }

 private:
  void HandleLocation(const std::string& location) {
    // Checked against this machine's own addresses before any connection is made to the announced
    // location.
    auto url = CheckLocation(location, addrs_);
    if (!url) return out_.errs.push_back(url.error());
    auto answer = HTTPGet(ctx_, *url, kMaxDescriptionBody, OperationDeadline(ctx_));
    if (!answer) return out_.errs.push_back(answer.error());
    if (answer->status != 200) {
      return out_.errs.push_back(
          base::Error(fmt::format("device description {}: HTTP {}", location, answer->status)));
    }
    auto root = ParseDescription(answer->body);
    if (!root) return out_.errs.push_back(root.error());
    VisitServices(*root, [&](const Service& s) { VisitService(*root, *url, s); });
  }

  void VisitService(const RootDevice& root, const HTTPURL& location, const Service& s) {
    // VisitServices cannot be stopped from here, so after a cancel the remaining services are
    // passed over one by one, without an error for each.
    if (ctx_.IsDone()) return;
    std::string_view typ;
    if (s.serviceType == kWANIPConnection1) {
      typ = kTypeUPnPIP1;
    } else if (s.serviceType == kWANIPConnection2) {
      // The type compared is that of the root device, not of the nested device that holds the
      // service.
      if (root.device.deviceType == kWANConnectionDevice1) {
        return out_.errs.push_back(base::Error("found V2 service on V1 device"));
      }
      typ = kTypeUPnPIP2;
    } else if (s.serviceType == kWANPPPConnection1) {
      typ = kTypeUPnPPPP1;
    } else {
      return;
    }
    // Relative control URLs are resolved against URLBase if the description names one, else
    // against the address it was fetched from.
    auto base = root.urlBase.empty() ? base::Result<HTTPURL>(location) : ParseHTTPURL(root.urlBase);
    if (!base) return out_.errs.push_back(base.error());
    auto control = ResolveURL(*base, s.controlURL);
    if (!control) return out_.errs.push_back(control.error());
    // The description's host alone is vetted: a control URL elsewhere would aim our POSTs at it.
    if (!(control->endpoint == location.endpoint)) {
      // The debug format quotes and escapes the device's string, so a line break in it cannot
      // split the message.
      return out_.errs.push_back(base::Error(
          fmt::format("control URL {:?} names another host than the description", s.controlURL)));
    }
    ServiceClient client(s.serviceType, *control);
    auto enabled = client.GetNATRSIPStatus(ctx_, OperationDeadline(ctx_));
    if (!enabled) return out_.errs.push_back(enabled.error());
    // NAT switched off is a valid answer: the device is neither a gateway nor an error.
    if (!*enabled) return;
    out_.nats.push_back(
        std::make_shared<upnp_NAT>(std::move(client), std::string(typ), root, location));
  }

  // Both references must outlive the search; DiscoverUPnP keeps them in the caller's frame and its
  // own.
  const base::Context& ctx_;
  natsAndErrs& out_;
  std::vector<InterfaceAddr> addrs_;
};

natsAndErrs DiscoverUPnP(const base::Context& ctx) {
  natsAndErrs out;
  UPnPSearch search(ctx, out);
  search.SearchTarget(kWANConnectionDevice1);
  search.SearchTarget(kWANConnectionDevice2);
  // The slow generic search runs only if the targeted ones gave no usable gateway, even when they
  // did get answers.
  if (out.nats.empty()) search.GenericIGDevs();
  return out;
}

natsAndErrs DiscoverNATPMP(const base::Context& ctx) {
  natsAndErrs out;
  auto gateway = DefaultGateway();
  if (!gateway) {
    out.errs.push_back(gateway.error());
    return out;
  }
  // The request runs on a task of its own that hands over without ever blocking, so it can end
  // on its own schedule after the branch stopped waiting.
  base::Chan<std::shared_ptr<NATPMPClient>> found(1);
  base::Chan<base::Error> failed(1);
  const base::Duration limit = WaitWithin(ctx, kOperationLimit);
  // Declared after the channels and the gateway it refers to, so it is destroyed, and thereby
  // joined, before them.
  base::Task request([&](const base::Context& task_ctx) {
    auto client = NATPMPClient::New(*gateway, limit);
    if (!client) return (void)failed.TryPush(client.error());
    auto external = (*client)->GetExternalAddress(task_ctx, base::RealClock().Now() + limit);
    if (!external) return (void)failed.TryPush(external.error());
    found.TryPush(std::shared_ptr<NATPMPClient>(std::move(*client)));
  });
  // Only these handlers write to out, and the task never touches it, so no lock is needed.
  base::Select()
      .OnDone(ctx, [&] { out.errs.push_back(ctx.Cause()); })
      .OnReceive(failed, [&](base::Error err) { out.errs.push_back(std::move(err)); })
      .OnReceive(found,
                 [&](std::shared_ptr<NATPMPClient> c) {
                   out.nats.push_back(std::make_shared<natpmpNAT>(std::move(c), *gateway));
                 })
      .Wait();
  return out;
}

}  // namespace

std::shared_ptr<NAT> ChooseGateway(const std::vector<std::shared_ptr<NAT>>& nats,
                                   const std::optional<base::Endpoint>& default_gateway) {
  auto at_default = [&](const std::shared_ptr<NAT>& n) {
    if (!default_gateway) return false;
    // A gateway whose device address cannot be read counts as not being at the default one.
    auto device = n->GetDeviceAddress();
    return device && *device == *default_gateway;
  };
  std::shared_ptr<NAT> choice;
  bool choice_at_default = false;
  for (const std::shared_ptr<NAT>& n : nats) {
    const bool here = at_default(n);
    // Only a choice at the default gateway resists a later one elsewhere. With A and C at it and B
    // not, the list A, B, C gives C, and A, B gives A. An empty list gives null.
    if (choice && choice_at_default && !here) continue;
    choice = n;
    choice_at_default = here;
  }
  return choice;
}

natsAndErrs discoverNATs(const base::Context& ctx) {
  base::Chan<std::shared_ptr<natsAndErrs>> upnp(0);
  base::Chan<std::shared_ptr<natsAndErrs>> natpmp(0);
  auto branch = [&ctx](base::Chan<std::shared_ptr<natsAndErrs>>& handoff,
                       natsAndErrs (*search)(const base::Context&)) {
    auto result = std::make_shared<natsAndErrs>(search(ctx));
    (void)handoff.Push(ctx, std::move(result));
    // The receiver takes the close, not the result, as the sign that this branch is finished.
    handoff.Close();
  };
  natsAndErrs out;
  {
    base::Task upnp_task([&](const base::Context&) { branch(upnp, DiscoverUPnP); });
    base::Task natpmp_task([&](const base::Context&) { branch(natpmp, DiscoverNATPMP); });
    bool upnp_done = false;
    bool natpmp_done = false;
    bool ended = false;
    auto take = [&](bool& done) {
      // The handler is called after take has returned; it refers to the caller's flag itself,
      // which lives until the loop is over.
      return [&](std::optional<std::shared_ptr<natsAndErrs>> got) {
        if (!got) {
          done = true;
          return;
        }
        for (auto& n : (*got)->nats) out.nats.push_back(std::move(n));
        for (auto& e : (*got)->errs) out.errs.push_back(std::move(e));
      };
    };
    // Without a cancel this takes four rounds: a result and a close from each branch.
    while (!(upnp_done && natpmp_done) && !ended) {
      base::Select select;
      select.OnDone(ctx, [&] {
        out.errs.push_back(ctx.Cause());
        ended = true;
      });
      // A closed channel is always ready, so one left in the select would be picked again and
      // again.
      if (!upnp_done) select.OnReceive(upnp, take(upnp_done));
      if (!natpmp_done) select.OnReceive(natpmp, take(natpmp_done));
      select.Wait();
    }
    // Leaving the scope joins both branches; they give up their hand-offs once ctx ended.
  }
  return out;
}

base::Result<std::shared_ptr<NAT>> DiscoverGateway(const base::Context& ctx) {
  natsAndErrs found = discoverNATs(ctx);
  // The errors are returned only in this case; with a gateway at hand they are merely logged.
  if (found.nats.empty()) return std::unexpected(ErrNoNATFound{found.errs}.ToError());
  std::shared_ptr<NAT> choice = found.nats.front();
  if (found.nats.size() > 1) {
    auto gateway = DefaultGateway();
    // If the default gateway is unknown, the last gateway found is taken.
    choice =
        ChooseGateway(found.nats, gateway ? std::optional<base::Endpoint>(*gateway) : std::nullopt);
  }
  if (!found.errs.empty()) {
    Log().Debugf("NAT found, but some potentially unrelated errors occurred: {}",
                 ErrorList(found.errs));
  }
  return choice;
}

}  // namespace p2p::internal::nat
