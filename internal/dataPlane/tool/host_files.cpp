#include "internal/dataPlane/tool/host_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs_root.h"
#include "base/unique_fd.h"
#include "internal/config/atomic_file.h"

namespace zerla::tool {
namespace {

constexpr std::string_view kArpTable = "/proc/net/arp";
constexpr std::string_view kIPForward = "/proc/sys/net/ipv4/ip_forward";
constexpr std::string_view kResolvConf = "/etc/resolv.conf";
constexpr std::string_view kResolvBackup = "/etc/resolv-zerla-agernt.conf.buk";

// (IP, hardware address) of each entry of the ARP table, in file order.
std::vector<std::pair<std::string, std::string>> ArpEntries() {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = config::ReadFile(base::Path(kArpTable));
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string field; words >> field;) fields.push_back(std::move(field));
    if (fields.size() < 6 || fields[0] == "IP") continue;
    out.emplace_back(fields[0], fields[3]);
  }
  return out;
}

// Opens `path` with `flags` and writes all of `data`; the two failures are told apart so that
// callers can word them.
struct WriteFailure {
  bool at_open;
  base::Error error;
};
std::optional<WriteFailure> WriteTo(const std::string& path, std::string_view data, int flags) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) return WriteFailure{true, base::Wrap(base::Errno(errno), path)};
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return WriteFailure{false, base::Wrap(base::Errno(n < 0 ? errno : EIO), path)};
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Replaces the content of a file in place: a resolver file that is a link (as on OpenWrt)
// stays a link to the file the system keeps up to date.
base::Result<void> Rewrite(const std::string& path, std::string_view data) {
  if (auto failed = WriteTo(path, data, O_WRONLY | O_CREAT | O_TRUNC)) {
    return std::unexpected(failed->error);
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> MACToIP() {
  std::map<std::string, std::string> out;
  for (auto& [ip, mac] : ArpEntries()) out[mac] = ip;
  return out;
}

std::map<std::string, std::string> IPToMAC() {
  std::map<std::string, std::string> out;
  for (auto& [ip, mac] : ArpEntries()) out[ip] = mac;
  return out;
}

base::Result<void> EnableIPForwarding() {
  auto failed = WriteTo(base::Path(kIPForward), "1", O_WRONLY);
  if (!failed) return {};
  if (failed->at_open) {
    return std::unexpected(base::Errorf("failed to open ip_forward file: {}", failed->error));
  }
  return std::unexpected(base::Errorf("failed to enable IP forwarding: {}", failed->error));
}

base::Result<void> ModifyReslovConf(std::string_view dns) {
  const std::string resolv = base::Path(kResolvConf);
  const std::string backup = base::Path(kResolvBackup);
  if (dns.empty()) {
    auto saved = config::ReadFile(backup);
    if (!saved) {
      if (base::IsErrno(saved.error(), ENOENT)) return {};
      return std::unexpected(saved.error());
    }
    // The backup goes only once it is back in place: it is the one copy of the host's file.
    if (auto restored = Rewrite(resolv, *saved); !restored) return restored;
    if (::unlink(backup.c_str()) != 0) {
      return std::unexpected(base::Wrap(base::Errno(errno), backup));
    }
    return {};
  }
  in_addr server{};
  const std::string text(dns);
  std::array<char, INET_ADDRSTRLEN> canonical{};
  if (::inet_pton(AF_INET, text.c_str(), &server) != 1 ||
      ::inet_ntop(AF_INET, &server, canonical.data(), canonical.size()) == nullptr) {
    return std::unexpected(
        base::Error(fmt::format("invalid DNS server {:?}: want a dotted IPv4 address", dns)));
  }
  if (::access(backup.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return std::unexpected(base::Wrap(base::Errno(errno), backup));
    auto current = config::ReadFile(resolv);
    if (!current) return std::unexpected(current.error());
    if (auto saved = Rewrite(backup, *current); !saved) return saved;
  }
  return Rewrite(resolv, fmt::format("nameserver {}\n", canonical.data()));
}

}  // namespace zerla::tool
