#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "internal/system/fact.h"

namespace zerla::system {

struct DiskUsage {
  uint64_t total = 0;  // bytes
  uint64_t used = 0;   // bytes
};

// The usage of the file system that holds `path`.
using DiskUsageFn = std::function<base::Result<DiskUsage>(const std::string& path)>;
[[nodiscard]] base::Result<DiskUsage> FileSystemUsage(const std::string& path);

// A mounted file system that lives on a device, as /proc/mounts lists it.
struct Partition {
  std::string device;
  std::string mount_point;
};
// The mounts whose file-system type is device-backed (not "nodev" in /proc/filesystems), in
// /proc/mounts order.
[[nodiscard]] base::Result<std::vector<Partition>> DevicePartitions();

// The device of the partition mounted at the longest prefix of `path`, without its partition
// number ("/dev/mmcblk0p2" -> "/dev/mmcblk0", "/dev/sda1" -> "/dev/sda"); nullopt when no
// partition holds the path.
[[nodiscard]] base::Result<std::optional<std::string>> baseDevice(const std::string& path);

// Size of the file system holding `path` in GiB, "%.2f"; fallback "0".
[[nodiscard]] Fact GetDiskTotal(const std::string& path);

// Used share of the whole disk holding `path`: every partition of its base device summed; when
// no partition holds the path, its own file system alone. Whole percent; fallback "0".
[[nodiscard]] Fact GetDiskPercent(const std::string& path);
[[nodiscard]] Fact DiskPercentWith(const std::string& path, const DiskUsageFn& usage);

// The lexical clean form of a path: no repeated separators, no "." elements, ".." resolved.
[[nodiscard]] std::string CleanPath(const std::string& path);

}  // namespace zerla::system
