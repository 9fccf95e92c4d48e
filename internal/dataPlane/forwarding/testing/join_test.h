#pragma once

// A plane whose node answers with one datagram connection to every neighbour, for the join and
// the leave, and neighbours made with fresh peer IDs.

#include <memory>
#include <string>

#include "base/time.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/forwarding/testing/datagram_conn.h"
#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/forwarding/testing/stream_host.h"

namespace zerla::forwarding::testing {

class JoinTest : public PlaneTest {
 protected:
  void SetUp() override;

  // A neighbour with a fresh peer ID.
  [[nodiscard]] static cfg::PeerCfg Neighbour(std::string ip_addr = "10.1.1.2/24",
                                              std::string lan = "");
  // Stores `peer` as a started neighbour with `expire_time`.
  static void Store(const cfg::PeerCfg& peer, const std::string& expire_time = "");
  // Whether the plane's wait group is back to zero within a few seconds.
  [[nodiscard]] bool TasksEnded();
  // The stored form of a wall time ("2030-01-01 00:00:00 +0000 UTC").
  [[nodiscard]] static std::string ExpireText(base::WallTime t);

  std::shared_ptr<StreamHost> host_ = std::make_shared<StreamHost>();
  std::shared_ptr<ConnsNetwork> net_ = std::make_shared<ConnsNetwork>();
  std::shared_ptr<LimitedDatagramConn> conn_ = std::make_shared<LimitedDatagramConn>(1200);
};

}  // namespace zerla::forwarding::testing
