#pragma once

// Two data planes in one process, for the tests and the benchmark of the packet road: each from
// NewDataPlane on the real clock, with a device of its own and a node from CreateNode, in a
// network namespace made for them, talking QUIC over its loopback. Plane i has the tunnel address
// 10.0.0.(i+1) and listens at kPorts[i]; the two are joined to each other through the plane's own
// join. The link checker is not running: the user sets the link state it would find.
// Needs root, and a store (cfg::Init done) that outlives the planes. Not thread-safe; use it from
// one thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "base/testing/netns.h"
#include "internal/dataPlane/cfg/records.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/packet_device.h"
#include "internal/dataPlane/forwarding/testing/memory_device.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace zerla::p2p::testing {

// Packets from plane `from`'s tunnel address to the other's, one flow each (source ports 40000
// on), `size` bytes long.
[[nodiscard]] std::vector<base::Bytes> Packets(int from, int count, size_t size);

class TwoPlanes {
 public:
  static constexpr int kPorts[2] = {4101, 4102};
  static constexpr int64_t kTunMTU = 1500;
  static constexpr base::Duration kWatchdog = base::seconds(20);

  // Plane i's QUIC address on the namespace's loopback.
  [[nodiscard]] static std::string DirectAddr(int i);

  TwoPlanes() = default;
  // Close().
  ~TwoPlanes();
  TwoPlanes(const TwoPlanes&) = delete;
  TwoPlanes& operator=(const TwoPlanes&) = delete;

  // Makes the namespace, sets the store's MTU to kTunMTU and builds both planes in `mode`, each
  // joined to the other. Plane i gets `devices[i]`, or an in-memory device when that is null.
  [[nodiscard]] base::Result<void> Make(
      std::string_view mode, std::array<std::unique_ptr<forwarding::PacketDevice>, 2> devices = {});
  // Closes the nodes of both planes and `also` side by side (a node takes seconds to close),
  // then lets the planes go, which joins their tasks.
  void Close(const std::vector<std::shared_ptr<::p2p::host::Host>>& also = {});

  // Runs `fn` on a thread inside the namespace.
  [[nodiscard]] base::Result<void> In(const std::function<void()>& fn);
  // Plane `from` connects to the other plane at `addr`, within kWatchdog.
  [[nodiscard]] base::Result<void> Connect(int from, const std::string& addr,
                                           const base::Context& ctx = base::Background());

  // What the link checker would find: both ends, or plane i, see `status`.
  void SetLinks(std::string_view status);
  void SetLinkStatus(int i, std::string_view status);

  // Plane i's TUN reader and its mode's scheduler, as Run starts them.
  void StartReader(int i);
  void StartScheduler(int i);

  [[nodiscard]] forwarding::DataPlane& Plane(int i) { return *planes_[i]; }
  // Plane i's in-memory device; only for a plane Make gave one.
  [[nodiscard]] forwarding::testing::MemoryDevice& Memory(int i) { return *memory_[i]; }
  // Plane i as its neighbour stores it.
  [[nodiscard]] cfg::PeerCfg Neighbour(int i) const;
  [[nodiscard]] std::string Id(int i) const { return planes_[i]->Cfg.load()->Id; }

  [[nodiscard]] base::testing::NetnsFixture& Netns() { return netns_; }
  [[nodiscard]] const std::string& Ns() const { return ns_; }

 private:
  [[nodiscard]] base::Result<void> MakePlane(int i, std::string_view mode,
                                             std::unique_ptr<forwarding::PacketDevice> device);

  base::testing::NetnsFixture netns_;
  std::string ns_;
  std::shared_ptr<forwarding::DataPlane> planes_[2];
  forwarding::testing::MemoryDevice* memory_[2] = {nullptr, nullptr};
};

}  // namespace zerla::p2p::testing
