#pragma once

// The bench of the route loops' namespace tests: a fresh namespace with a WAN (wan_netns.h) and
// the TUN device "dp-tun0" at 10.99.0.1/24, whose network is routed in the tunnel's table; a
// plane with that device on a manual clock; the kernel's route host over it; and a resolver file
// below the temporary root. Every entry is logged, for Logged(). Routes of the tunnel's table by
// destination ("default", "10.99.0.0/24"), and the IPv6 blackholes.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/route_host.h"
#include "internal/logger/testing/scoped_capture.h"

namespace zerla::forwarding::testing {

inline constexpr std::string_view kSystemResolver = "nameserver 192.0.2.53\n";

class RouteNetnsTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `body` in a fresh namespace with the WAN (unless `wan` is false), the device, plane_
  // and host_; both go when it ends.
  void InBench(const std::function<void()>& body, bool wan = true);

  // The destinations of the tunnel table's routes through "dp-tun0".
  [[nodiscard]] static std::set<std::string> Routes();
  [[nodiscard]] static bool Blackholes();
  [[nodiscard]] static std::string Resolver();
  // Adds routes through the device ahead of a pass, to see them removed.
  void Route(std::initializer_list<std::string> subnets);
  // A link record as the link monitoring keeps it.
  void Link(const std::string& peer, const std::string& tunnel_ip, std::string_view status,
            const std::string& endpoint);

  // The log lines so far, each with its level and fields.
  [[nodiscard]] std::string Logged() const;

  base::ManualClock clock_;
  std::unique_ptr<DataPlane> plane_;
  std::unique_ptr<RouteHost> host_;

 private:
  std::optional<logger::testing::ScopedCapture> logs_;
};

}  // namespace zerla::forwarding::testing
