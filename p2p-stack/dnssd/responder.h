#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "p2p-stack/dnssd/mdns_conn.h"
#include "p2p-stack/dnssd/service.h"
#include "p2p-stack/multiaddr/dns_message.h"

namespace p2p::dnssd {

// A multicast DNS responder for one service instance (a proxy registration: the host records
// carry the addresses given, not the machine's own). It probes for the instance name, then
// announces, then answers queries for the service type's PTR, the instance's SRV and TXT and
// the host's A and AAAA records until Shutdown, which sends goodbyes (TTL 0). One thread.
class Responder {
 public:
  // Fails when neither IPv4 nor IPv6 multicast can be joined on any interface, or when another
  // responder answers for the instance name while it is probed.
  [[nodiscard]] static base::Result<std::unique_ptr<Responder>> Register(ServiceInstance instance);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Withdraws the registration; idempotent.
  void Shutdown();

  // The records of the instance with the TTLs given; for tests and the answers.
  [[nodiscard]] static std::vector<multiaddr::DnsRecord> Records(const ServiceInstance& instance,
                                                                 uint32_t ttl_host,
                                                                 uint32_t ttl_other);

 private:
  Responder(ServiceInstance instance, MdnsConn conn);
  [[nodiscard]] base::Result<void> Probe();
  void Run(const base::Context& ctx);
  void Answer(const multiaddr::DnsMessage& query, const MdnsConn::Received& from);
  void Announce(uint32_t ttl_host, uint32_t ttl_other);

  ServiceInstance instance_;
  MdnsConn conn_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace p2p::dnssd
