/*
 * Calls the actions of a UPnP gateway service over SOAP. Each typed method of ServiceClient lists
 * its arguments and goes through Call, which wraps them with SOAPEnvelope, posts them to the
 * control URL and has SOAPAnswer::Parse turn the reply into name-value pairs. The methods then
 * read what they need with Get. Nothing is retried here; the caller's deadline is passed down to
 * the HTTP exchange.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/soap.h"

#include <miniupnpc/upnpreplyparse.h>

#include <fmt/format.h>

#include "p2p-stack/p2p/net/nat/internal/nat/description.h"

namespace p2p::internal::nat {

// Argument values and the service type are escaped, so a description holding & or < keeps the XML
// well formed. The action and argument names go in as they are and must be valid XML names.
std::string SOAPEnvelope(std::string_view service_type, std::string_view action,
                         const SOAPArgs& args) {
  std::string out = fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{} xmlns:u=\"{}\">",
      action, XMLEscape(service_type));
  for (const auto& [name, value] : args)
    out += fmt::format("<{0}>{1}</{0}>", name, XMLEscape(value));
  out += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
  return out;
}

base::Result<SOAPAnswer> SOAPAnswer::Parse(const HTTPAnswer& answer) {
  SOAPAnswer out;
  NameValueParserData data{};
  ParseNameValue(answer.body.data(), static_cast<int>(answer.body.size()), &data);
  for (NameValue* nv = data.l_head; nv != nullptr; nv = nv->l_next) {
    out.values_.emplace_back(nv->name, nv->value);
  }
  // Must come after the loop: it frees the nodes whose names and values the loop reads.
  ClearNameValueList(&data);
  // Checked only after parsing, because a failed action describes its fault in the body. A 500
  // with errorCode 725 gives \"SOAP action failed: HTTP 500: 725 \" and the description; fields
  // the body lacks are left blank.
  if (answer.status != 200) {
    return std::unexpected(
        base::Error(fmt::format("SOAP action failed: HTTP {}: {} {}", answer.status,
                                out.Get("errorCode"), out.Get("errorDescription"))));
  }
  return out;
}

// Values are stored as received and unescaped on reading. The first match wins, and a missing name
// gives an empty string, which callers cannot tell from an empty element.
std::string SOAPAnswer::Get(std::string_view name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return XMLUnescape(v);
  }
  return {};
}

base::Result<SOAPAnswer> ServiceClient::Call(const base::Context& ctx, std::string_view action,
                                             const SOAPArgs& args, base::Time deadline) {
  // The header value, service type and action joined by #, must name the same action as the
  // envelope.
  auto answer = HTTPPostSOAP(ctx, control_, fmt::format("{}#{}", service_type_, action),
                             SOAPEnvelope(service_type_, action, args), kMaxSOAPBody, deadline);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = SOAPAnswer::Parse(*answer);
  // Adds the action's name to a failure the gateway reported; a transport error above is passed on
  // without it.
  if (!parsed) return std::unexpected(base::Wrap(parsed.error(), std::string(action)));
  return parsed;
}

base::Result<void> ServiceClient::AddPortMapping(
    const base::Context& ctx, std::string_view remote_host, uint16_t external_port,
    std::string_view protocol, uint16_t internal_port, std::string_view internal_client,
    bool enabled, std::string_view description, uint32_t lease_seconds, base::Time deadline) {
  // UPnP expects arguments in the order the service declares them, so keep this order when
  // editing.
  const SOAPArgs args = {{"NewRemoteHost", std::string(remote_host)},
                         {"NewExternalPort", std::to_string(external_port)},
                         {"NewProtocol", std::string(protocol)},
                         {"NewInternalPort", std::to_string(internal_port)},
                         {"NewInternalClient", std::string(internal_client)},
                         {"NewEnabled", enabled ? "1" : "0"},
                         {"NewPortMappingDescription", std::string(description)},
                         {"NewLeaseDuration", std::to_string(lease_seconds)}};
  auto r = Call(ctx, "AddPortMapping", args, deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> ServiceClient::DeletePortMapping(const base::Context& ctx,
                                                    std::string_view remote_host,
                                                    uint16_t external_port,
                                                    std::string_view protocol,
                                                    base::Time deadline) {
  // These three values identify the mapping, so they must equal those it was added with.
  const SOAPArgs args = {{"NewRemoteHost", std::string(remote_host)},
                         {"NewExternalPort", std::to_string(external_port)},
                         {"NewProtocol", std::string(protocol)}};
  auto r = Call(ctx, "DeletePortMapping", args, deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::string> ServiceClient::GetExternalIPAddress(const base::Context& ctx,
                                                              base::Time deadline) {
  auto r = Call(ctx, "GetExternalIPAddress", {}, deadline);
  if (!r) return std::unexpected(r.error());
  // The gateway's text, not checked to be an IP address; empty when the answer lacks the element.
  return r->Get("NewExternalIPAddress");
}

base::Result<bool> ServiceClient::GetNATRSIPStatus(const base::Context& ctx, base::Time deadline) {
  auto r = Call(ctx, "GetNATRSIPStatus", {}, deadline);
  if (!r) return std::unexpected(r.error());
  const std::string enabled = r->Get("NewNATEnabled");
  // Both spellings of an XML boolean count as enabled. Any other text, or a missing element, gives
  // false and not an error.
  return enabled == "1" || enabled == "true";
}

}  // namespace p2p::internal::nat
