/*
 * Reads the machine's total memory and soft descriptor limit, and scales a configuration by a
 * share of each. The readers are passed in, so other figures can take the place of the system's.
 */
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cerrno>

#include "base/error.h"
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"
#include "p2p-stack/p2p/host/resource-manager/log.h"

namespace p2p::resource_manager {

const MachineReaders& SystemMachineReaders() {
  static const MachineReaders& readers = *new MachineReaders{
      .total_memory = []() -> base::Result<int64_t> {
        struct sysinfo info {};
        if (sysinfo(&info) != 0) return std::unexpected(base::Errno(errno));
        // totalram counts units of mem_unit bytes; widening before the product keeps it in 64
        // bits.
        return static_cast<int64_t>(static_cast<uint64_t>(info.totalram) * info.mem_unit);
      },
      .soft_fd_limit = []() -> base::Result<uint64_t> {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(base::Errno(errno));
        return static_cast<uint64_t>(limit.rlim_cur);
      },
  };
  return readers;
}

int64_t getNumFDs(const MachineReaders& readers) {
  base::Result<uint64_t> limit = readers.soft_fd_limit();
  if (!limit) {
    logger().Error("failed to get fd limit", {{"error", limit.error().Message()}});
    return 0;
  }
  // Read as a signed word, so that "no limit" (all bits set) is -1.
  return static_cast<int64_t>(*limit);
}

ConcreteLimitConfig AutoScale(const ScalingLimitConfig& cfg, const MachineReaders& readers) {
  const base::Result<int64_t> total = readers.total_memory();
  // An eighth of the memory, so 4 GiB gives 512 MiB; a failed read counts as 0.
  const int64_t memory = total ? *total / 8 : 0;
  // Half of the descriptors. For "no limit" -1 / 2 truncates to 0, the same as after a failed
  // read.
  const int64_t fds = getNumFDs(readers) / 2;
  return cfg.Scale(memory, static_cast<int32_t>(fds));
}

ConcreteLimitConfig ScalingLimitConfig::AutoScale() const {
  // The qualified name is needed: inside the class, plain AutoScale would find this member and not
  // the free function.
  return resource_manager::AutoScale(*this, SystemMachineReaders());
}

}  // namespace p2p::resource_manager
