/*
 * Maps ports through a NAT-PMP gateway in two layers. NATPMPClient drives libnatpmp: under its
 * mutex it sends one request, then Await polls the socket until the matching answer, an error or
 * the deadline. natpmpNAT puts the gateway interface on top, turning contexts into deadlines and
 * letting MapExternalPort choose the ports it asks the client for.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/natpmp_nat.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"
#include "p2p-stack/p2p/net/nat/internal/nat/interfaces.h"
#include "p2p-stack/p2p/net/nat/internal/nat/wait_fd.h"

namespace p2p::internal::nat {
namespace {

base::Error NATPMPError(std::string_view what, int code) {
  return base::Error(fmt::format("NAT-PMP {}: error {}", what, code));
}

}  // namespace

base::Result<std::unique_ptr<NATPMPClient>> NATPMPClient::New(const base::Endpoint& gateway,
                                                              base::Duration timeout) {
  // The copy below takes exactly four address bytes, so another family must be refused first.
  if (gateway.Family() != AF_INET) return std::unexpected(base::Error("NAT-PMP needs IPv4"));
  // The constructor is private, which std::make_unique cannot call.
  std::unique_ptr<NATPMPClient> c(new NATPMPClient(timeout));
  in_addr_t addr = 0;
  std::memcpy(&addr, gateway.IPBytes().data(), 4);
  // The 1 tells the library to use the given gateway instead of looking up the default route.
  if (int r = initnatpmp(&c->n_, 1, addr); r < 0) return std::unexpected(NATPMPError("init", r));
  // Set only after a successful init, so that the destructor does not close a client that never
  // opened.
  c->open_ = true;
  return c;
}

NATPMPClient::~NATPMPClient() {
  if (open_) closenatpmp(&n_);
}

base::Result<natpmpresp_t> NATPMPClient::Await(const base::Context& ctx, base::Time deadline,
                                               uint16_t type) {
  for (;;) {
    natpmpresp_t resp{};
    const int r = readnatpmpresponseorretry(&n_, &resp);
    // A wrong type ends this request instead of being skipped. Example: a public-address answer
    // arriving late, while a TCP mapping is awaited, would otherwise have its union read as port
    // fields.
    if (r >= 0 && resp.type != type) {
      ++mismatched_answers_;
      return std::unexpected(base::Error(
          fmt::format("NAT-PMP answer of type {} to a request of type {}", resp.type, type)));
    }
    if (r >= 0) return resp;
    // NATPMP_TRYAGAIN means no answer yet; other negative codes are final.
    if (r != NATPMP_TRYAGAIN) return std::unexpected(NATPMPError("request", r));
    // The library's own resend schedule says when to look again; our deadline bounds it.
    timeval tv{};
    getnatpmprequesttimeout(&n_, &tv);
    const base::Time now = base::RealClock().Now();
    // Checked after the read, so an answer that has already arrived is still taken at the
    // deadline.
    if (deadline <= now) return std::unexpected(base::kDeadlineExceeded);
    const auto retry = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    // The library's timeout is relative, hence now + retry. With 250 ms to the next resend and 100
    // ms to the deadline, the wait is 100 ms. The next pass reads again, which is also where the
    // library resends.
    auto ready = WaitFd(ctx, n_.s, POLLIN, std::min<base::Time>(deadline, now + retry));
    if (!ready) return std::unexpected(std::move(ready).error());
  }
}

base::Result<base::Endpoint> NATPMPClient::GetExternalAddress(const base::Context& ctx,
                                                              base::Time deadline) {
  std::lock_guard lock(mu_);
  if (int r = sendpublicaddressrequest(&n_); r < 0) {
    return std::unexpected(NATPMPError("external address", r));
  }
  auto resp = Await(ctx, deadline, NATPMP_RESPTYPE_PUBLICADDRESS);
  if (!resp) return std::unexpected(resp.error());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&resp->pnu.publicaddress.addr);
  return *base::Endpoint::FromBytes(std::span<const uint8_t>(bytes, 4), 0);
}

base::Result<uint16_t> NATPMPClient::AddPortMapping(std::string_view protocol,
                                                    uint16_t internal_port,
                                                    uint16_t requested_external,
                                                    uint32_t lifetime_seconds,
                                                    const base::Context& ctx, base::Time deadline) {
  // Anything but \"tcp\" is sent as UDP, so callers must check the protocol first, as natpmpNAT
  // does.
  const bool tcp = protocol == "tcp";
  const int proto = tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  std::lock_guard lock(mu_);
  if (int r = sendnewportmappingrequest(&n_, proto, internal_port, requested_external,
                                        lifetime_seconds);
      r < 0) {
    return std::unexpected(NATPMPError("port mapping", r));
  }
  auto resp =
      Await(ctx, deadline, tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING);
  if (!resp) return std::unexpected(resp.error());
  // Await checks only the type. A late TCP answer for port 7000 would pass it during a TCP request
  // for 7001, and its public port would be recorded for the wrong mapping.
  if (resp->pnu.newportmapping.privateport != internal_port) {
    ++mismatched_answers_;
    return std::unexpected(
        base::Error(fmt::format("NAT-PMP answer for internal port {} to a request for {}",
                                resp->pnu.newportmapping.privateport, internal_port)));
  }
  // May differ from the port requested, which NAT-PMP treats as a suggestion.
  return resp->pnu.newportmapping.mappedpublicport;
}

// The nearest of three limits: the context's deadline, kOperationLimit and the client's timeout.
base::Time natpmpNAT::RequestDeadline(const base::Context& ctx) const {
  return std::min(OperationDeadline(ctx), base::RealClock().Now() + c_->Timeout());
}

base::Result<uint16_t> natpmpNAT::AddPortMapping(const base::Context& ctx,
                                                 std::string_view protocol, uint16_t internal_port,
                                                 std::string_view /*description*/,
                                                 base::Duration lifetime) {
  if (auto r = CheckProtocol(protocol); !r) return std::unexpected(r.error());
  // Truncates to whole seconds: 90.9 s is sent as 90.
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  // Taken once, so that up to four tries share one time limit. When a silent gateway uses it up,
  // later tries still send but fail at their first empty read.
  const base::Time deadline = RequestDeadline(ctx);
  return MapExternalPort(ports_, protocol, internal_port, random_, [&](uint16_t external) {
    return c_->AddPortMapping(protocol, internal_port, external, seconds, base::Background(),
                              deadline);
  });
}

base::Result<void> natpmpNAT::DeletePortMapping(const base::Context& /*ctx*/,
                                                std::string_view protocol, uint16_t internal_port) {
  if (auto r = CheckProtocol(protocol); !r) return std::unexpected(r.error());
  // Erasing an unknown port is harmless and also succeeds. The next mapping of this port then
  // starts with a random one.
  ports_.erase({std::string(protocol), internal_port});
  return {};
}

base::Result<base::Endpoint> natpmpNAT::GetExternalAddress() {
  return c_->GetExternalAddress(base::Background(), RequestDeadline(base::Background()));
}

base::Result<base::Endpoint> natpmpNAT::GetInternalAddress() {
  return InternalAddressFor(gateway_);
}

}  // namespace p2p::internal::nat
