/*
 * Turns a web request from a client on the node's own networks into a redirect to the portal page,
 * written into the caller's response. RedirectToAuthPage strips the prefix length from the node's
 * stored address, asks Qualifies about the client and, on a yes, builds the Location from that
 * address, the management port and the escaped URL.
 */
#include "internal/dataPlane/auth/redirect.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/tool/subnet.h"

namespace zerla::auth {
namespace {

// One query value: unreserved bytes kept, a blank as "+", every other byte as %XX.
std::string QueryEscape(std::string_view text) {
  std::string out;
  // Unsigned, because std::isalnum must not be given a negative value and a byte above 0x7F has to
  // print as two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool Qualifies(std::string_view client_ip, std::string_view tunnel_ip) {
  // With no stored address `tunnel_ip` is empty, and an empty `client_ip` must not count as equal
  // to it.
  if (!tunnel_ip.empty() && client_ip == tunnel_ip) return true;
  for (const std::string& subnet : tool::GetSubnetList()) {
    // A subnet whose check fails counts as no match, and the next one is tried.
    auto in = tool::InSubnet(client_ip, subnet);
    if (in && *in) return true;
  }
  return false;
}

}  // namespace

bool RedirectToAuthPage(boost::beast::http::response<boost::beast::http::string_body>& response,
                        std::string_view client_ip, std::string_view original_url) {
  namespace http = boost::beast::http;
  response.set(http::field::cache_control, "no-cache");
  std::string tunnel_ip;
  if (auto own = cfg::GetCfg()) tunnel_ip = own->IpAddr.substr(0, own->IpAddr.find('/'));
  if (!Qualifies(client_ip, tunnel_ip)) return false;
  response.result(http::status::temporary_redirect);
  response.set(http::field::location, fmt::format("http://{}:{}{}?redirect={}", tunnel_ip,
                                                  config::RuntimeConfig().MgmtPortHttp, kPortalPage,
                                                  QueryEscape(original_url)));
  return true;
}

}  // namespace zerla::auth
