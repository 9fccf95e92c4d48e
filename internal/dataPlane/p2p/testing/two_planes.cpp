/*
 * Sets up a pair of data planes in a network namespace, joins them, drives them and takes them
 * down. Make comes first: it creates the namespace and stores the MTU, then makes the planes,
 * because MakePlane checks each one against that MTU. After that, Connect dials one node from the
 * other through In, while readers and schedulers run as tasks of their plane. The methods that use
 * a plane dereference it unchecked, so they need a successful Make and no Close since.
 */
#include "internal/dataPlane/p2p/testing/two_planes.h"

#include <fmt/format.h>

#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/forwarding/scheduler.h"
#include "internal/dataPlane/forwarding/testing/netns_plane.h"
#include "internal/dataPlane/forwarding/testing/packets.h"

namespace zerla::p2p::testing {

std::vector<base::Bytes> Packets(int from, int count, size_t size) {
  const std::string src = fmt::format("10.0.0.{}", from + 1);
  const std::string dst = fmt::format("10.0.0.{}", 2 - from);
  std::vector<base::Bytes> out;
  for (int k = 0; k < count; ++k) {
    out.push_back(forwarding::testing::Ipv4Packet(
        {.src = src, .dst = dst, .src_port = static_cast<uint16_t>(40000 + k), .size = size}));
  }
  return out;
}

std::string TwoPlanes::DirectAddr(int i) {
  return fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", kPorts[i]);
}

TwoPlanes::~TwoPlanes() { Close(); }

base::Result<void> TwoPlanes::Make(
    std::string_view mode, std::array<std::unique_ptr<forwarding::PacketDevice>, 2> devices) {
  auto ns = netns_.AddNamespace("planes");
  if (!ns) return std::unexpected(ns.error());
  ns_ = *ns;
  if (auto set = cfg::UpdateMTU(kTunMTU); !set) return set;
  for (int i = 0; i < 2; ++i) {
    if (auto made = MakePlane(i, mode, std::move(devices[i])); !made) return made;
  }
  // A second loop, because Neighbour(1 - i) reads the other plane's configuration: both planes
  // must exist before either can join.
  for (int i = 0; i < 2; ++i) {
    if (auto joined = planes_[i]->NewJoinedPeer(Neighbour(1 - i)); !joined) {
      return std::unexpected(base::Wrap(joined.error(), fmt::format("join on plane {}", i)));
    }
  }
  return {};
}

base::Result<void> TwoPlanes::MakePlane(int i, std::string_view mode,
                                        std::unique_ptr<forwarding::PacketDevice> device) {
  auto made = forwarding::NewDataPlane({.clock = &base::RealClock()});
  if (!made) return std::unexpected(made.error());
  auto& plane = planes_[i];
  plane = *made;
  if (plane->TunMTU != kTunMTU) {
    return std::unexpected(base::Error(fmt::format("plane MTU {}", plane->TunMTU)));
  }
  plane->TunnelMode = std::string(mode);
  plane->Cfg.update([&](cfg::Cfg& c) { c.IpAddr = fmt::format("10.0.0.{}/24", i + 1); });
  if (!device) {
    auto memory = std::make_unique<forwarding::testing::MemoryDevice>();
    // The plane will own the device, so the raw pointer is taken before the move. It stays null
    // for a device the caller supplied.
    memory_[i] = memory.get();
    device = std::move(memory);
  }
  plane->Device = std::move(device);
  // One store serves both planes: each gets an identity of its own with its node.
  return forwarding::testing::GiveNetnsNode(netns_, ns_, *plane, kPorts[i]);
}

void TwoPlanes::Close(const std::vector<std::shared_ptr<::p2p::host::Host>>& also) {
  {
    // The block releases these extra host references before the planes are reset. Missing planes
    // or nodes are skipped, as after a failed Make or when the destructor follows an explicit
    // Close.
    std::vector<std::shared_ptr<::p2p::host::Host>> hosts = also;
    for (auto& plane : planes_) {
      if (plane && plane->Host) hosts.push_back(plane->Host);
    }
    forwarding::testing::CloseHosts(hosts);
  }
  for (auto& plane : planes_) plane.reset();
  memory_[0] = memory_[1] = nullptr;
}

base::Result<void> TwoPlanes::In(const std::function<void()>& fn) { return netns_.Run(ns_, fn); }

base::Result<void> TwoPlanes::Connect(int from, const std::string& addr, const base::Context& ctx) {
  // Two results are kept apart: `ran` tells whether the function ran in the namespace, `done` what
  // the dial itself returned.
  base::Result<void> done = std::unexpected(base::Error("not run"));
  if (auto ran = In([&] {
        auto [watchdog, cancel] = base::WithTimeout(ctx, kWatchdog);
        done =
            planes_[from]->Host->Connect(watchdog, forwarding::testing::PeerAt(Id(1 - from), addr));
      });
      !ran) {
    return ran;
  }
  return done;
}

void TwoPlanes::SetLinks(std::string_view status) {
  for (int i = 0; i < 2; ++i) SetLinkStatus(i, status);
}

void TwoPlanes::SetLinkStatus(int i, std::string_view status) {
  // Filed under the neighbour's Id: plane 0 holds its link state for plane 1 under plane 1's Id.
  planes_[i]->LinkStatus.Store(Id(1 - i), forwarding::LinkStatus{.Status = std::string(status)});
}

void TwoPlanes::StartReader(int i) {
  // The task captures a raw pointer, since a shared one would let the plane's own task keep it
  // alive past the reset in Close.
  planes_[i]->Go("pkt-handler",
                 [p = planes_[i].get()](const base::Context& ctx) { p->pktHandler(ctx); });
}

void TwoPlanes::StartScheduler(int i) {
  // The mode is read once, before the task starts; any mode but kLowLatency gets the
  // high-throughput scheduler.
  const bool low_latency = planes_[i]->TunnelMode == cfg::kLowLatency;
  planes_[i]->Go("scheduler", [p = planes_[i].get(), low_latency](const base::Context& ctx) {
    if (low_latency) {
      forwarding::lowLatencyFairSchedule(*p, ctx);
    } else {
      forwarding::highThroughputFairSchedule(*p, ctx);
    }
  });
}

cfg::PeerCfg TwoPlanes::Neighbour(int i) const {
  return forwarding::testing::AsNeighbour(*planes_[i], planes_[i]->Cfg.load()->IpAddr);
}

}  // namespace zerla::p2p::testing
