#pragma once

// A LAN device's login at the captive portal: the controller checks the user's name and
// password, and an accepted device enters the authorized set for the portal time-out.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "internal/dataPlane/auth/filter_ops.h"

namespace zerla::auth {

// The login body of the portal page.
struct PortalLoginInput {
  std::string Username;
  std::string Password;
};
void from_json(const nlohmann::json& j, PortalLoginInput& in);

// The login request to the controller; the keys are the field names.
struct DoAuthWithAuthConnectUser {
  std::string Name;
  std::string Password;
  std::string DeviceMAC;  // "" for a login from the node's own tunnel address
};
void to_json(nlohmann::ordered_json& j, const DoAuthWithAuthConnectUser& user);

inline constexpr std::string_view kControllerAuthURL =
    "http://100.64.0.1:8080/api/v1/authConnect/auth";

// {"status": ok} or {"status": false, "err_message": text}, the body of the login route.
struct LoginResult {
  nlohmann::ordered_json answer;
  std::optional<base::Error> error;
};

// Checks the login with the controller and authorizes `client_ip` (the TCP peer's address):
// by address and MAC address from the ARP table, or by address alone when it is the node's own
// tunnel address. The request goes through NewHTTPClient, which takes the control plane's
// tunnel while it runs; the password is never logged. Only the client's own tracked
// connections are dropped, so that they meet the rules anew.
[[nodiscard]] LoginResult PortalLogin(const PortalLoginInput& input, std::string_view client_ip,
                                      FilterOps& ops = HostFilterOps());

}  // namespace zerla::auth
