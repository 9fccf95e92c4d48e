#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "base/task.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/dnssd/responder.h"
#include "p2p-stack/dnssd/service.h"

namespace p2p::mdns {

inline constexpr std::string_view kDefaultServiceName = "_p2p._udp";
inline constexpr std::string_view kMdnsDomain = "local";
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// Consumers read the addresses from the TXT strings; the service record's port is fixed.
inline constexpr uint16_t kServicePort = 4001;
inline constexpr size_t kResultQueueSize = 1000;
// Peers found but not yet handed over: each is reported on a task of its own, and a flood of
// announcements must not turn into a flood of threads.
inline constexpr size_t kMaxPendingReports = 64;

// The caller's side: told of every peer found, on a task of its own, concurrently. Close waits
// for the reports in progress, so HandlePeerFound must return within a short time.
class Notifee {
 public:
  virtual ~Notifee() = default;
  virtual void HandlePeerFound(peer::AddrInfo info) = 0;
};

// Makes a node findable on its link over multicast DNS and reports the nodes found there.
class mdnsService {
 public:
  // The instance name of 32 to 63 letters and digits, drawn from `random`.
  [[nodiscard]] static std::string RandomInstanceName(base::Random& random);

  mdnsService(std::shared_ptr<host::Host> host, std::string serviceName,
              std::shared_ptr<Notifee> notifee);
  ~mdnsService();
  mdnsService(const mdnsService&) = delete;
  mdnsService& operator=(const mdnsService&) = delete;

  // Registers the node (its IP-based interface listen addresses in the TXT record) and, once
  // that succeeded, browses for the same service type. Call once.
  [[nodiscard]] base::Result<void> Start();
  // Ends announcing and browsing; returns when both browser tasks and every report in progress
  // have ended, so that no report follows it. Always succeeds.
  base::Result<void> Close();

  [[nodiscard]] const std::string& PeerName() const { return peerName_; }
  [[nodiscard]] const std::string& ServiceName() const { return serviceName_; }
  // Peers not reported because kMaxPendingReports were already pending, or the system refused
  // a thread.
  [[nodiscard]] uint64_t DroppedReports() const { return droppedReports_.load(); }

 private:
  [[nodiscard]] base::Result<void> startServer();
  void startResolver();
  void processInstance(const dnssd::ServiceInstance& instance);
  void Stop();

  std::shared_ptr<host::Host> host_;
  std::string serviceName_;
  std::string peerName_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::shared_ptr<Notifee> notifee_;
  std::unique_ptr<dnssd::Responder> server_;
  std::unique_ptr<base::Task> browseTask_;
  std::unique_ptr<base::Task> processTask_;
  // The report tasks; touched by the results task, then by Stop once that task has ended.
  std::vector<std::unique_ptr<base::Task>> reportTasks_;
  std::atomic<uint64_t> droppedReports_ = 0;
};

// Cannot fail; an empty type means "_p2p._udp".
[[nodiscard]] std::unique_ptr<mdnsService> NewMdnsService(std::shared_ptr<host::Host> host,
                                                          std::string serviceName,
                                                          std::shared_ptr<Notifee> notifee);

}  // namespace p2p::mdns
