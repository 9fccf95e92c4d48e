/*
 * Turns a portal login into an entry in one of the authorized sets. PortalLogin first settles how
 * the client is identified, then asks the controller, and touches the host's sets only after a 200
 * answer. The last step drops the client's tracked connections. Each refusal ends the login at
 * once and carries two texts, one for the page and one for the caller.
 */
#include "internal/dataPlane/auth/login.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/controller/state.h"
#include "internal/dataPlane/auth/portal.h"
#include "internal/dataPlane/cfg/own_cfg.h"
#include "internal/dataPlane/tool/host_files.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/json.h"

namespace zerla::auth {
namespace {

constexpr base::Duration kLoginTimeout = std::chrono::seconds(10);

// `shown` goes to the page, `error` to the caller.
LoginResult Failed(std::string shown, std::optional<std::string> error = std::nullopt) {
  // Without a separate `error`, the caller gets the same text as the page.
  LoginResult out;
  out.answer = nlohmann::ordered_json{{"status", false}, {"err_message", shown}};
  out.error = base::Error(error.value_or(shown));
  return out;
}

std::string TunnelIP() {
  auto own = cfg::GetCfg();
  if (!own || own->IpAddr.empty()) return "";
  return own->IpAddr.substr(0, own->IpAddr.find('/'));
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from `b` as `a`
  // has. The casts keep tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void from_json(const nlohmann::json& j, PortalLoginInput& in) {
  // A null body leaves `in` as it was, so a fresh input keeps its empty name and password.
  if (j.is_null()) return;
  // Anything but an object is a type error, as nlohmann reports it.
  for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) {
    // A null value leaves its field unchanged; get_to would throw a type error for it.
    if (value.is_null()) continue;
    // The page's script and other clients spell the two keys in any case.
    if (EqualFold(key, "username")) {
      value.get_to(in.Username);
    } else if (EqualFold(key, "password")) {
      value.get_to(in.Password);
    }
  }
}

void to_json(nlohmann::ordered_json& j, const DoAuthWithAuthConnectUser& user) {
  j = nlohmann::ordered_json{
      {"Name", user.Name}, {"Password", user.Password}, {"DeviceMAC", user.DeviceMAC}};
}

LoginResult PortalLogin(const PortalLoginInput& input, std::string_view client_ip, FilterOps& ops) {
  const std::string tunnel_ip = TunnelIP();
  // The check for empty keeps an unreadable configuration from matching an empty client address.
  const bool own_address = !tunnel_ip.empty() && client_ip == tunnel_ip;
  std::string mac;
  // The node's own address has no ARP entry on the node itself, so the lookup is made only for
  // other clients.
  if (!own_address) {
    auto arp = tool::IPToMAC();
    auto found = arp.find(std::string(client_ip));
    if (found == arp.end() || found->second.empty()) {
      return Failed("Unable to get MAC address for the client IP");
    }
    mac = found->second;
  }
  // Checked before the request is built, so without a controller link the password is not sent.
  if (!controller::ControllerConnected.load()) {
    return Failed("this device is not managed by control plane");
  }

  util::HTTPRequest request{
      .method = "POST",
      .url = std::string(kControllerAuthURL),
      .body = util::InterfaceConvertToBytes(DoAuthWithAuthConnectUser{
          .Name = input.Username, .Password = input.Password, .DeviceMAC = mac}),
      .headers = {{"Content-Type", "application/json"}},
  };
  auto response = util::NewHTTPClient(kLoginTimeout).Do(request);
  // A failed exchange and a refusal look alike to the page and to the caller.
  if (!response || response->status != 200) return Failed("Authorized failed", "authorized failed");

  if (!IpsetReady(ops)) return Failed(std::string(kIpsetMissing));
  const std::string_view set = own_address ? kIPSet : kIPMACSet;
  const char* type = own_address ? "hash:ip" : "hash:ip,mac";
  // The set is created here as well, so a login also works when the set does not exist yet.
  if (!CreateSet(ops, set, type, PortalTimeout())) {
    return Failed("Failed to initialize ipset", "failed to initialize ipset");
  }
  const std::string entry =
      own_address ? std::string(client_ip) : fmt::format("{},{}", client_ip, mac);
  if (auto added = AddEntry(ops, set, entry); !added) {
    LoginResult out = Failed(added.error().Message());
    out.error = added.error();
    return out;
  }
  // Flushed only once the entry is in the set: the client's next packets are then judged as those
  // of an authorized device.
  if (auto flushed = ops.FlushConntrack(std::string(client_ip)); !flushed) {
    LoginResult out = Failed(flushed.error().Message());
    out.error = flushed.error();
    return out;
  }
  return LoginResult{.answer = nlohmann::ordered_json{{"status", true}}, .error = std::nullopt};
}

}  // namespace zerla::auth
