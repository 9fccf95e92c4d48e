#pragma once

// Fake Internet gateways for discovery tests, run inside a network namespace the test made: an
// IGD (SSDP on 239.255.255.250:1900, an HTTP server for descriptions and SOAP control) and a
// NAT-PMP responder on UDP 5351. Each records what it was asked. Start them on a thread that has
// entered the router's namespace; their sockets stay there.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace p2p::internal::nat::testing {

// One SSDP answer: sent for an M-SEARCH whose ST is `search` (exactly), with the given ST and
// LOCATION. "{HTTP}" in the location becomes "http://<router address>:<HTTP port>", "{PORT}" the
// HTTP port alone.
struct SSDPAnswer {
  std::string search;
  std::string st;
  std::string location;
};

struct SOAPCall {
  std::string path;
  std::string action;
  std::string body;
};

class FakeIGD {
 public:
  // `router_ip` is the address answers name and the IGD joins the SSDP group on.
  explicit FakeIGD(std::string router_ip) : router_ip_(std::move(router_ip)) {}
  ~FakeIGD();

  // Served by GET at each path; "{HTTP}" is replaced as in answers. The path "/endless" sends a
  // body that never ends.
  std::map<std::string, std::string> descriptions;
  std::vector<SSDPAnswer> answers;
  bool nat_enabled = true;
  std::string external_ip = "203.0.113.7";
  // AddPortMapping refuses these external ports (UPnP error 718), or every port while
  // refuse_all_adds is set (which may change while it serves).
  std::set<uint16_t> refused_ports;
  std::atomic<bool> refuse_all_adds = false;

  // Binds the sockets in the calling thread's namespace and starts serving. Set the fields
  // above first.
  [[nodiscard]] base::Result<void> Start();
  [[nodiscard]] uint16_t HTTPPort() const { return http_port_; }
  [[nodiscard]] std::string HTTPBase() const;
  // The SOAP calls of `action`, in order.
  [[nodiscard]] std::vector<SOAPCall> Calls(std::string_view action) const;
  [[nodiscard]] std::vector<std::string> SearchesSeen() const;
  [[nodiscard]] std::vector<std::string> Fetched() const;

 private:
  void ServeSSDP();
  void ServeHTTP();
  void Answer(int fd);
  std::string Expand(const std::string& text) const;

  std::string router_ip_;
  base::UniqueFd ssdp_;
  base::UniqueFd http_;
  uint16_t http_port_ = 0;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<SOAPCall> calls_;
  std::vector<std::string> searches_;
  std::vector<std::string> fetched_;
};

struct NATPMPRequest {
  uint8_t opcode = 0;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  uint32_t lifetime = 0;
};

class FakeNATPMP {
 public:
  explicit FakeNATPMP(std::string router_ip) : router_ip_(std::move(router_ip)) {}
  ~FakeNATPMP();

  // When set, every mapping is answered with this public port instead of the one asked for.
  uint16_t map_to = 0;
  // Answers nothing at all.
  bool silent = false;
  // Answers every request as if it asked for the external address: a crossed answer.
  std::atomic<bool> answer_as_address = false;

  [[nodiscard]] base::Result<void> Start();
  [[nodiscard]] std::vector<NATPMPRequest> Requests() const;

 private:
  void Serve();

  std::string router_ip_;
  base::UniqueFd fd_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<NATPMPRequest> requests_;
};

// A TCP listener that only counts the connections it accepts: placed where a refused URL points,
// it shows that nothing was fetched there.
class CountingListener {
 public:
  ~CountingListener();
  [[nodiscard]] base::Result<void> Start(const std::string& ip, uint16_t port);
  [[nodiscard]] int Accepted() const { return accepted_; }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

}  // namespace p2p::internal::nat::testing
