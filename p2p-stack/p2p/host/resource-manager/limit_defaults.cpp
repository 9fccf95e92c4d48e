/*
 * Builds the default scaling table, in which each row pairs a base limit with the increase that
 * scaling adds per GiB of memory. The table is made once, on the first call, and shared by
 * reference from then on. The per-name maps stay absent.
 */
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"

namespace p2p::resource_manager {
namespace {

// The two lists differ at the end: a base closes with FD and then Memory, an increase with Memory
// and then FDFraction.
baseLimitConfig Row(BaseLimit base, BaseLimitIncrease increase) {
  return baseLimitConfig{.Base = base, .Increase = increase};
}

ScalingLimitConfig MakeDefaults() {
  ScalingLimitConfig cfg;
  cfg.system = Row({2048, 1024, 2048, 128, 64, 128, 256, 128 * kMiB},
                   {2048, 1024, 2048, 128, 64, 128, kGiB, 1});
  cfg.transient = Row({256, 128, 256, 64, 32, 64, 64, 32 * kMiB},
                      {256, 128, 256, 32, 16, 32, 128 * kMiB, 0.25});
  cfg.allowlistedSystem = Row({2048, 1024, 2048, 128, 64, 128, 256, 128 * kMiB},
                              {2048, 1024, 2048, 128, 64, 128, kGiB, 1});
  cfg.allowlistedTransient = Row({256, 128, 256, 64, 32, 64, 64, 32 * kMiB},
                                 {256, 128, 256, 32, 16, 32, 128 * kMiB, 0.25});
  cfg.serviceDefault =
      Row({4096, 1024, 4096, 0, 0, 0, 0, 64 * kMiB}, {2048, 512, 2048, 0, 0, 0, 128 * kMiB, 0});
  cfg.servicePeerDefault =
      Row({256, 128, 256, 0, 0, 0, 0, 16 * kMiB}, {8, 4, 8, 0, 0, 0, 4 * kMiB, 0});
  cfg.protocolDefault =
      Row({2048, 512, 2048, 0, 0, 0, 0, 64 * kMiB}, {512, 256, 512, 0, 0, 0, 164 * kMiB, 0});
  // Four bytes per GiB, not four MiB: scaling adds a handful of bytes to this row.
  cfg.protocolPeerDefault = Row({256, 64, 128, 0, 0, 0, 0, 16 * kMiB}, {16, 4, 8, 0, 0, 0, 4, 0});
  // The fraction is written 1.0 / 64 because the integer division 1 / 64 would give 0.
  cfg.peerDefault =
      Row({512, 256, 512, 8, 8, 8, 4, 64 * kMiB}, {256, 128, 256, 0, 0, 0, 128 * kMiB, 1.0 / 64});
  // Empty increases keep a single connection or stream at the same limit on any machine.
  cfg.conn = Row({0, 0, 0, 1, 1, 1, 1, 32 * kMiB}, {});
  cfg.stream = Row({1, 1, 1, 0, 0, 0, 0, 16 * kMiB}, {});
  return cfg;
}

}  // namespace

const ScalingLimitConfig& DefaultScalingLimits() {
  // Initialised once even with concurrent first callers, and not destroyed, so the reference stays
  // good during program shutdown.
  static const ScalingLimitConfig& defaults = *new ScalingLimitConfig(MakeDefaults());
  return defaults;
}

}  // namespace p2p::resource_manager
