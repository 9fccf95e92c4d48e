#pragma once

// The fixed SOAP envelopes of the WAN connection services' actions, and the reading of their
// answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/p2p/net/nat/internal/nat/http_client.h"

namespace p2p::internal::nat {

using SOAPArgs = std::vector<std::pair<std::string, std::string>>;

// The request body of `action` of the service `service_type`; argument values are escaped.
[[nodiscard]] std::string SOAPEnvelope(std::string_view service_type, std::string_view action,
                                       const SOAPArgs& args);

// The values of a 200 answer's body, by element name; any other status fails with the fault's
// "errorCode" and "errorDescription" when the body carries them.
class SOAPAnswer {
 public:
  [[nodiscard]] static base::Result<SOAPAnswer> Parse(const HTTPAnswer& answer);
  // The value of the element named `name`; empty when absent.
  [[nodiscard]] std::string Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// A WAN connection service at its control URL, speaking the three actions gateway operations
// use and the NAT status query of discovery. Every call ends by `deadline`, or earlier with the
// context's cause once `ctx` is done.
class ServiceClient {
 public:
  ServiceClient(std::string service_type, HTTPURL control)
      : service_type_(std::move(service_type)), control_(std::move(control)) {}

  [[nodiscard]] const std::string& ServiceType() const { return service_type_; }
  [[nodiscard]] const HTTPURL& Control() const { return control_; }

  [[nodiscard]] base::Result<void> AddPortMapping(
      const base::Context& ctx, std::string_view remote_host, uint16_t external_port,
      std::string_view protocol, uint16_t internal_port, std::string_view internal_client,
      bool enabled, std::string_view description, uint32_t lease_seconds, base::Time deadline);
  [[nodiscard]] base::Result<void> DeletePortMapping(const base::Context& ctx,
                                                     std::string_view remote_host,
                                                     uint16_t external_port,
                                                     std::string_view protocol,
                                                     base::Time deadline);
  [[nodiscard]] base::Result<std::string> GetExternalIPAddress(const base::Context& ctx,
                                                               base::Time deadline);
  // NewNATEnabled of the answer.
  [[nodiscard]] base::Result<bool> GetNATRSIPStatus(const base::Context& ctx, base::Time deadline);

 private:
  base::Result<SOAPAnswer> Call(const base::Context& ctx, std::string_view action,
                                const SOAPArgs& args, base::Time deadline);

  std::string service_type_;
  HTTPURL control_;
};

}  // namespace p2p::internal::nat
