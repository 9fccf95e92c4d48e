/*
 * Lists the devices of the ARP table that lie in the local subnets, with host names from reverse
 * lookups. GetEndDeviceList reads the table, filters its rows and queues one lookup per kept row,
 * then waits for them all under a single deadline. A lookup and its waiter share a PendingName, so
 * one that finishes late writes to memory that is still alive. The lookups run on one process-wide
 * pool, which StopEndDeviceLookups closes.
 */
#include "internal/dataPlane/dataPlane/node_management_end_devices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/event.h"
#include "base/fs_root.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "base/worker_pool.h"
#include "internal/dataPlane/forwarding/next_hop_table.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::dataPlane {

namespace {

constexpr std::string_view kArpTable = "/proc/net/arp";
// The hardware address the kernel prints for an entry it has not resolved.
constexpr std::string_view kIncomplete = "00:00:00:00:00:00";

// Lookups that outlive their deadline keep a worker until the resolver gives up; the bound on
// workers and queue keeps a dead resolver from piling up threads. Started on first use and
// again after a stop.
struct LookupPool {
  base::Mutex mu;
  std::unique_ptr<base::WorkerPool> pool;  // under mu
};

LookupPool& Lookups() {
  static auto* lookups = new LookupPool();  // never destroyed: StopEndDeviceLookups ends it
  return *lookups;
}

// Creating the pool under the lock gives two first callers the same one. Submitting under it too
// keeps StopEndDeviceLookups from taking the pool away between the check and the use.
bool SubmitLookup(std::function<void()> job) {
  std::lock_guard lock(Lookups().mu);
  if (!Lookups().pool) {
    Lookups().pool = std::make_unique<base::WorkerPool>(
        base::WorkerPoolOptions{.workers = 4, .queue_capacity = 256, .name = "reverse-lookup"});
  }
  return Lookups().pool->Submit(std::move(job));
}

// `done` also fires when no lookup could be queued; `name` is then empty, the same as for an
// address without a name.
struct PendingName {
  base::Event done;
  base::Mutex mu;
  std::string name;
};

std::shared_ptr<PendingName> StartLookup(const ReverseLookup& lookup, std::string ip) {
  auto pending = std::make_shared<PendingName>();
  // Everything is captured by value, because the job may run after GetEndDeviceList has given up
  // and returned.
  bool queued = SubmitLookup([pending, lookup, ip = std::move(ip)] {
    std::vector<std::string> names = lookup(ip);
    std::string name = names.empty() ? "" : names.front();
    // Drops the dot that ends a fully qualified name: "printer.lan." becomes "printer.lan".
    if (name.ends_with('.')) name.pop_back();
    {
      std::lock_guard lock(pending->mu);
      pending->name = std::move(name);
    }
    // Fired after the name is written, so a waiter woken by it finds the name in place.
    pending->done.Fire();
  });
  if (!queued) pending->done.Fire();  // a full pool: no name
  return pending;
}

// Text and error can both be set: a read that fails midway still yields the rows before it.
struct ArpText {
  std::string text;
  std::optional<base::Error> error;
};

base::Result<ArpText> ReadArpTable() {
  base::UniqueFd fd(::open(base::Path(kArpTable).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(
        base::Error(fmt::format("failed to open /proc/net/arp: {}", base::Errno(errno))));
  }
  ArpText out;
  char buf[4096];
  for (;;) {
    // A short read is not the end of the file; only 0 is. An interrupted read is simply repeated.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      // With "row1\nrow2\nro" read so far, "row1\nrow2\n" is kept; without any newline the text
      // becomes empty.
      out.error = base::Error(fmt::format("error reading /proc/net/arp: {}", base::Errno(errno)));
      // Only whole lines count: the one cut short by the error is dropped.
      out.text.erase(out.text.rfind('\n') == std::string::npos ? 0 : out.text.rfind('\n') + 1);
      return out;
    }
  }
}

}  // namespace

void StopEndDeviceLookups() {
  std::unique_ptr<base::WorkerPool> pool;
  {
    std::lock_guard lock(Lookups().mu);
    pool = std::move(Lookups().pool);
  }
  // Outside the lock, so that a list being read meanwhile starts a pool of its own.
  if (pool) pool->Close();
}

ReverseLookup HostReverseLookup() {
  return [](const std::string& ip) -> std::vector<std::string> {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return {};
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the numeric address would come
    // back and be shown as the host name.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host,
                      nullptr, 0, NI_NAMEREQD) != 0) {
      return {};
    }
    return {host};
  };
}

EndDeviceList GetEndDeviceList(const ReverseLookup& lookup, base::Clock& clock) {
  const auto log = forwarding::Log("get_end_device_list");
  const forwarding::SubnetList bridges(tool::GetSubnetList());
  EndDeviceList out;
  auto table = ReadArpTable();
  if (!table) {
    log.Debug("{}", table.error().Message());
    out.error = table.error();
    return out;
  }
  std::vector<std::shared_ptr<PendingName>> names;
  std::istringstream lines(table->text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string field; words >> field;) fields.push_back(std::move(field));
    // A full row has six columns, with the IP address at index 0 and the hardware address at index
    // 3. The count is checked first, so index 3 exists when it is read.
    if (fields.size() < 6 || fields[3] == kIncomplete) continue;
    in_addr addr{};
    if (::inet_pton(AF_INET, fields[0].c_str(), &addr) != 1) continue;
    if (!bridges.Contains(ntohl(addr.s_addr))) continue;
    // `names` and `devices` grow together after all the filters, so the same index means the same
    // device in the loop below.
    names.push_back(StartLookup(lookup, fields[0]));
    out.devices.push_back({.ip = fields[0], .mac = fields[3], .hostname = ""});
  }
  // One deadline for the whole list: many slow lookups cost no more waiting than one.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kReverseLookupDeadline, clock);
  for (size_t i = 0; i < names.size(); ++i) {
    // A lookup that has not finished leaves its device listed with an empty host name.
    if (!names[i]->done.Wait(ctx)) continue;
    std::lock_guard lock(names[i]->mu);
    out.devices[i].hostname = names[i]->name;
  }
  cancel();
  if (table->error) {
    log.Debug("{}", table->error->Message());
    out.error = table->error;
  }
  return out;
}

}  // namespace zerla::dataPlane
