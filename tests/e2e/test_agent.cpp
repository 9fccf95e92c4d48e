// The test agent: the data-plane share of the daemon's start-up, in a mount namespace of its own
// so that two of them on one host keep apart their /etc, configuration, run-time and data-plane
// directories (the file-system root of base::Path is one per process).
//
//   zerla_test_agent <etc> <conf> <run> <dp> seed <tunnel cidr> <tunnel mode> [options]
//       stores a fresh identity, the tunnel address, the mode and fixed ports; prints the peer ID.
//       Options: --relay=<multiaddress> (the self-owned relay list, may repeat),
//       --relay-rate=<Mbit/s> (its rate), --no-mdns.
//   zerla_test_agent <etc> <conf> <run> <dp> peer <peer ID> <tunnel ip>
//       stores a started neighbour.
//   zerla_test_agent <etc> <conf> <run> <dp> run
//       runs the plane until SIGTERM; prints "ready status-port=<port>" once the plane is enabled,
//       and when stopped "drops <JSON object>": the last plane's drop counters by reason.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "internal/config/config.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/single_values.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/services.h"
#include "internal/dataPlane/dataPlane/status_feed.h"
#include "internal/dataPlane/dataPlane/status_routes.h"
#include "internal/dataPlane/dataPlane/watchdog.h"
#include "internal/dataPlane/forwarding/drop_counters.h"
#include "internal/eventReceiver/event_server.h"
#include "internal/logger/logger.h"

namespace {

using namespace zerla;

int Fail(std::string_view what) {
  std::fprintf(stderr, "test agent: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

// Puts each private directory over its fixed path, seen by this process and its children only.
bool MountPrivate(const char* const* sources) {
  static constexpr const char* kTargets[] = {"/etc", "/etc/zerla-agent", "/tmp/run/zerla-agent",
                                             "/tmp/.dp"};
  if (::unshare(CLONE_NEWNS) != 0) {
    Fail(fmt::format("unshare: {}", std::strerror(errno)));
    return false;
  }
  // Without this the binds would propagate back to the host's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Fail(fmt::format("make / private: {}", std::strerror(errno)));
    return false;
  }
  for (size_t i = 0; i < std::size(kTargets); ++i) {
    std::error_code ec;
    std::filesystem::create_directories(kTargets[i], ec);
    if (::mount(sources[i], kTargets[i], nullptr, MS_BIND, nullptr) != 0) {
      Fail(fmt::format("bind {} on {}: {}", sources[i], kTargets[i], std::strerror(errno)));
      return false;
    }
  }
  return true;
}

int Seed(const std::string& cidr, const std::string& mode,
         const std::vector<std::string>& options) {
  std::vector<std::string> relays;
  int64_t rate = cfg::GetRelayAddrs().rate_limit_mbps;
  // mDNS finds the neighbour on a shared segment; there is no DHT to bootstrap from.
  cfg::SecureOption secure{.DisableDHT = true};
  for (const std::string& option : options) {
    if (option.starts_with("--relay=")) {
      relays.push_back(option.substr(std::strlen("--relay=")));
    } else if (option.starts_with("--relay-rate=")) {
      rate = std::strtoll(option.c_str() + std::strlen("--relay-rate="), nullptr, 10);
    } else if (option == "--no-mdns") {
      secure.DisableMDNSDiscover = true;
    } else {
      return Fail(fmt::format("unknown seed option {}", option));
    }
  }
  auto own = cfg::Init("dp-tun0");
  if (!own) return Fail(own.error().Message());
  if (auto r = cfg::UpdateCfg(cfg::Node{.IpAddr = cidr}); !r) return Fail(r.error().Message());
  if (auto r = cfg::UpdateTunnelMode(mode); !r) return Fail(r.error().Message());
  if (auto r = cfg::UpdateSecureOptionCfg(secure); !r) return Fail(r.error().Message());
  if (auto r = cfg::UpdateRelayAddrs(relays, rate); !r) return Fail(r.error().Message());
  configModel::Config file;
  file.Mgmt = {.HttpPort = "41002", .HttpsPort = "41003"};
  file.Tunnels = {.ControlPlanePort = "41001", .DataPlanePort = "41900"};
  if (auto r = config::SaveConfig(file); !r) return Fail(r.error().Message());
  std::printf("%s\n", own->Id.c_str());
  return 0;
}

int Peer(const std::string& id, const std::string& ip) {
  auto r = cfg::SetupPeer2Cfg("add", {.Id = id, .IpAddr = ip, .Status = true});
  if (!r) return Fail(r.error().Message());
  return 0;
}

// The counters of the current plane, which a disable keeps (the next enable builds a new plane).
void PrintDrops() {
  nlohmann::json counts = nlohmann::json::object();
  if (auto plane = dataPlane::CurrentDataPlane()) {
    for (size_t i = 0; i < static_cast<size_t>(forwarding::DropReason::kCount); ++i) {
      const auto reason = static_cast<forwarding::DropReason>(i);
      counts[std::string(forwarding::DropReasonName(reason))] = plane->Drops.Get(reason);
    }
  }
  std::printf("drops %s\n", counts.dump().c_str());
}

int Run() {
  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // sigwait below takes SIGTERM.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  logger::InitLogger("", logger::Level::kInfo);
  auto [file, err] = config::LoadConfig();
  if (err) return Fail(err->Message());
  if (auto r = config::UpdateZerlaAgentCfg(file); !r) return Fail(r.error().Message());

  dataPlane::UseDataPlaneEventServices();
  dataPlane::SetLifecycleOptions(dataPlane::ProductionLifecycle(dataPlane::PlaneOptions()));
  base::Task events([](const base::Context&) { eventReceiver::EventHandler(); });
  // The status hub is the one receiver of the status-changed signal, which the lifecycle waits
  // for; its WebSocket routes listen on a loopback port of the system's choosing.
  dataPlane::StatusFeed feed(base::Background());
  auto routes = dataPlane::RouteServer::Listen(0);
  if (!routes) return Fail(routes.error().Message());

  if (auto r = dataPlane::SetStatus("enable", /*boot=*/true); !r) {
    logger::WithFields({}).Error("enable: {}", r.error().Message());
  }
  base::Task watchdog(
      [](const base::Context& ctx) { dataPlane::CheckHighestPriorityWANChange(ctx, {}); });
  std::printf("ready status-port=%d\n", (*routes)->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&term, &sig);
  if (auto r = dataPlane::SetStatus("disable", false); !r) {
    logger::WithFields({}).Error("disable: {}", r.error().Message());
  }
  PrintDrops();
  watchdog.Cancel();
  watchdog.Join();
  eventReceiver::Shutdown();
  events.Join();
  // After the last disable, whose status-changed signal it receives; joined before the static
  // destructors free the store's tables that its report reads.
  routes->reset();
  feed.Stop();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5) {
    return Fail("usage: zerla_test_agent <etc> <conf> <run> <dp> seed|peer|run [args]");
  }
  if (!MountPrivate(argv + 1)) return 1;
  const std::string& mode = args[4];
  if (mode == "seed" && args.size() >= 7) {
    return Seed(args[5], args[6], std::vector<std::string>(args.begin() + 7, args.end()));
  }
  if (mode == "peer" && args.size() == 7) return Peer(args[5], args[6]);
  if (mode == "run" && args.size() == 5) return Run();
  return Fail(fmt::format("unknown mode or arguments: {}", mode));
}
