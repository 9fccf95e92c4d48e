/*
 * Works out disk size and usage for a path from statvfs and the kernel's mount table. For the
 * percentage, the path is cleaned, matched to the mount point that is its longest prefix, and that
 * mount's device is cut down to its disk; the usage of each partition whose device name starts
 * with the disk's is then summed. Nothing is cached, so each call reads /proc again. The Fact
 * functions turn a failure into the text "0" plus its cause.
 */
#include "internal/system/disk.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "internal/system/proc_text.h"
#include "internal/system/system_file.h"

namespace zerla::system {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// /proc/mounts writes space, tab, newline and backslash in names as three octal digits.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash, otherwise it is kept as it stands. "\040"
    // gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The device name without a trailing partition number, with or without a "p" before it: the
// shortest non-empty head that "^(.+?)(p?\d+)$" would match, or the whole name.
std::string WithoutPartitionNumber(std::string_view device) {
  size_t digits = device.size();
  while (digits > 0 && device[digits - 1] >= '0' && device[digits - 1] <= '9') --digits;
  if (digits == device.size()) return std::string(device);
  // For "/dev/mmcblk0p2" the digit run is the final "2"; the "p" before it goes too, leaving
  // "/dev/mmcblk0". A name of digits alone, such as "7", would leave nothing, so at least one
  // character is kept.
  size_t head = digits;
  if (head > 0 && device[head - 1] == 'p') --head;
  return std::string(device.substr(0, std::max<size_t>(head, 1)));
}

base::Result<std::set<std::string>> DeviceFileSystems() {
  auto text = ReadSystemFile("/proc/filesystems");
  if (!text) return std::unexpected(text.error());
  std::set<std::string> types;
  for (std::string_view line : Lines(*text)) {
    // Device-backed types stand alone on their line ("\text4"), while the others follow a "nodev"
    // word, so one word means a device.
    auto words = Words(line);
    if (words.size() == 1) types.emplace(words[0]);
  }
  return types;
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  // The parts are views into `path`, which outlives them; no text is copied until the result is
  // joined.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. With nothing to remove it is dropped in a rooted path
      // ("/../a" gives "/a") and kept in a relative one ("a/../.." gives "..").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<DiskUsage> FileSystemUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("statvfs {}", path)));
  }
  // statvfs counts blocks in fragment units; the block size is used when the fragment size is
  // reported as zero. f_bfree includes blocks reserved for root, so reserved space counts as free.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskUsage{.total = st.f_blocks * unit, .used = (st.f_blocks - st.f_bfree) * unit};
}

base::Result<std::vector<Partition>> DevicePartitions() {
  auto types = DeviceFileSystems();
  if (!types) return std::unexpected(types.error());
  auto text = ReadSystemFile("/proc/mounts");
  if (!text) return std::unexpected(text.error());
  std::vector<Partition> partitions;
  for (std::string_view line : Lines(*text)) {
    auto fields = Words(line);
    // The length test must come first, since the type is the third field.
    if (fields.size() < 3 || !types->contains(std::string(fields[2]))) continue;
    partitions.push_back({.device = Unescape(fields[0]), .mount_point = Unescape(fields[1])});
  }
  return partitions;
}

base::Result<std::optional<std::string>> baseDevice(const std::string& path) {
  auto partitions = DevicePartitions();
  if (!partitions) return std::unexpected(partitions.error());
  std::string cleaned = CleanPath(path);
  // Points into `partitions`, which must stay alive and unchanged until the device name is copied
  // out.
  const Partition* holder = nullptr;
  for (const Partition& partition : *partitions) {
    if (!cleaned.starts_with(partition.mount_point)) continue;
    // For "/srv/data" both "/" and "/srv" are prefixes; the longer one is the mount that holds the
    // path.
    if (holder == nullptr || partition.mount_point.size() > holder->mount_point.size()) {
      holder = &partition;
    }
  }
  if (holder == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(WithoutPartitionNumber(holder->device));
}

Fact GetDiskTotal(const std::string& path) {
  auto usage = FileSystemUsage(path);
  if (!usage) return Fact{.text = "0", .error = usage.error()};
  return OkFact(fmt::format("{:.2f}", static_cast<double>(usage->total) / kGiB));
}

Fact GetDiskPercent(const std::string& path) { return DiskPercentWith(path, FileSystemUsage); }

// Takes the usage lookup as a parameter so that the summing can run on made-up figures; the mount
// table is still read from /proc/mounts.
Fact DiskPercentWith(const std::string& path, const DiskUsageFn& usage) {
  auto base = baseDevice(path);
  if (!base) return Fact{.text = "0", .error = base.error()};
  DiskUsage sum;
  if (!*base) {
    // No partition holds the path (a root on an overlay, say): its own file system is the best
    // figure; summing every partition of every disk would not be.
    auto own = usage(path);
    if (!own) return Fact{.text = "0", .error = own.error()};
    sum = *own;
  } else {
    auto partitions = DevicePartitions();
    if (!partitions) return Fact{.text = "0", .error = partitions.error()};
    for (const Partition& partition : *partitions) {
      if (!partition.device.starts_with(**base)) continue;
      auto part = usage(CleanPath(partition.mount_point));
      // One unreadable partition fails the whole figure, as a sum without it would look valid and
      // be wrong.
      if (!part) return Fact{.text = "0", .error = part.error()};
      sum.total += part->total;
      sum.used += part->used;
    }
  }
  if (sum.total == 0) return Fact{.text = "0", .error = base::Error("total disk space is zero")};
  // The cast drops the fraction: 299 of 300 gives 99, not 100.
  double percent = static_cast<double>(sum.used) / static_cast<double>(sum.total) * 100;
  return OkFact(std::to_string(static_cast<int64_t>(percent)));
}

}  // namespace zerla::system
