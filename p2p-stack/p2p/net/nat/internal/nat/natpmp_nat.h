#pragma once

#include <natpmp.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/sync.h"
#include "p2p-stack/p2p/net/nat/internal/nat/nat.h"

namespace p2p::internal::nat {

// A NAT-PMP client bound to one gateway. Each request ends within its time limit (and by its
// deadline): the library has no context, so the wait is ours. Thread-safe: requests take turns,
// since the library keeps one pending request and takes whatever answer comes next as its own.
class NATPMPClient {
 public:
  // Opens the client's socket towards `gateway` (IPv4).
  [[nodiscard]] static base::Result<std::unique_ptr<NATPMPClient>> New(
      const base::Endpoint& gateway, base::Duration timeout);
  ~NATPMPClient();
  NATPMPClient(const NATPMPClient&) = delete;
  NATPMPClient& operator=(const NATPMPClient&) = delete;

  [[nodiscard]] base::Duration Timeout() const { return timeout_; }
  // Both requests also end once `ctx` is done.
  [[nodiscard]] base::Result<base::Endpoint> GetExternalAddress(const base::Context& ctx,
                                                                base::Time deadline);
  // The public port the gateway reports as mapped.
  [[nodiscard]] base::Result<uint16_t> AddPortMapping(
      std::string_view protocol, uint16_t internal_port, uint16_t requested_external,
      uint32_t lifetime_seconds, const base::Context& ctx, base::Time deadline);
  // Answers refused because they belong to another request (a late answer to one that timed
  // out, say): taking one would record an address's bytes as a port.
  [[nodiscard]] uint64_t MismatchedAnswers() const { return mismatched_answers_.load(); }

 private:
  explicit NATPMPClient(base::Duration timeout) : timeout_(timeout) {}
  // The answer of the request just sent, which must be of `type` (a NATPMP_RESPTYPE_*).
  base::Result<natpmpresp_t> Await(const base::Context& ctx, base::Time deadline, uint16_t type);

  base::Mutex mu_;  // held from a request's send to its answer
  natpmp_t n_{};
  bool open_ = false;
  base::Duration timeout_;
  std::atomic<uint64_t> mismatched_answers_ = 0;
};

class natpmpNAT final : public NAT {
 public:
  natpmpNAT(std::shared_ptr<NATPMPClient> c, base::Endpoint gateway,
            base::Random& random = PortRandom())
      : c_(std::move(c)), gateway_(std::move(gateway)), random_(random) {}

  // The description and the context's cancellation are not used: the client's time limit is.
  base::Result<uint16_t> AddPortMapping(const base::Context& ctx, std::string_view protocol,
                                        uint16_t internal_port, std::string_view description,
                                        base::Duration lifetime) override;
  // Forgets the port only: the mapping ends on the gateway when its lifetime runs out.
  base::Result<void> DeletePortMapping(const base::Context& ctx, std::string_view protocol,
                                       uint16_t internal_port) override;
  base::Result<base::Endpoint> GetDeviceAddress() override { return gateway_; }
  base::Result<base::Endpoint> GetExternalAddress() override;
  base::Result<base::Endpoint> GetInternalAddress() override;
  std::string Type() const override { return std::string(kTypeNATPMP); }

 private:
  // The client's time limit from now, or the context's deadline when nearer.
  base::Time RequestDeadline(const base::Context& ctx) const;

  std::shared_ptr<NATPMPClient> c_;
  base::Endpoint gateway_;
  PortTable ports_;
  base::Random& random_;
};

}  // namespace p2p::internal::nat
