/*
 * Answers one decoded request by looking its event name up in a fixed table and calling the
 * handler found there with the installed services and the payload. Data-plane events share one
 * path that fetches the live plane, checks the payload where the event has key rules, and then
 * calls a member function of the plane. The up and down commands, the status queries, the profile
 * switch and the daemon stop have short handlers of their own. The handler table and the log entry
 * are built on first use and only read afterwards, so concurrent requests share them without a
 * lock.
 */
#include "internal/eventReceiver/handle_event.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "internal/eventReceiver/connection_slot.h"
#include "internal/eventReceiver/payload_check.h"
#include "internal/eventReceiver/services.h"
#include "internal/logger/logger.h"
#include "internal/profile/profile.h"

namespace zerla::eventReceiver {
namespace {

using nlohmann::json;

// Built once on first use and never deleted, so a thread that still logs while the process exits
// does not meet a destroyed object.
const logger::EntryBuilder& Log() {
  static const auto* log =
      new logger::EntryBuilder(logger::WithFields({{"module", "event"}, {"fn", "handle_event"}}));
  return *log;
}

// An empty `text` is the success reply, {"error": ""}.
json ErrorReply(std::string text) { return json{{"error", std::move(text)}}; }

// A bad request may be up to the server's read bound; the start shows what it was.
std::string RequestForLog(const json& request) {
  constexpr size_t kLoggedBytes = 512;
  // The replace handler writes U+FFFD for invalid UTF-8; the default strict one would throw here,
  // while a bad request is only being logged.
  std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kLoggedBytes) {
    // A dump of 600 bytes is logged as its first 512 bytes and "... (600 bytes)". The new string
    // is complete before `text` is assigned, so the view into the old text stays valid.
    text = fmt::format("{}... ({} bytes)", std::string_view(text).substr(0, kLoggedBytes),
                       text.size());
  }
  return text;
}

// Needs only the management function, not a live plane, so "DP-Up" can be answered while none
// exists.
json SetDataPlaneStatus(const EventServices& services, const std::string& action) {
  if (!services.set_data_plane_status) return ErrorReply("data plane management is not available");
  // The command may wait long for its lock, while the running one sends events to this server.
  if (!LeaveConnectionSlot()) return ErrorReply("too many data-plane commands waiting");
  auto done = services.set_data_plane_status(action, /*boot=*/false);
  return ErrorReply(done ? "" : done.error().Message());
}

using DataPlaneHandler = json (DataPlaneEvents::*)(const json&);

// Passes `data` to the live data plane's `handler` once it meets `rules`; a payload that does
// not is answered with `bad_payload` and the reason.
json ToDataPlane(const EventServices& services, const json& data, DataPlaneHandler handler,
                 std::span<const KeyRule> rules = {}, const char* bad_payload = "") {
  // The shared pointer keeps this plane alive until the handler returns, even if the source hands
  // out another one meanwhile. The function is tested first because calling an empty std::function
  // throws.
  std::shared_ptr<DataPlaneEvents> data_plane =
      services.current_data_plane ? services.current_data_plane() : nullptr;
  // A missing plane is reported ahead of a bad payload: "DP-ExitNode" without "ipAddr" still
  // answers "data plane is not enabled".
  if (!data_plane) return ErrorReply("data plane is not enabled");
  // Without rules the payload goes on as it came, null and non-objects included.
  if (!rules.empty()) {
    if (auto wrong = CheckPayload(data, rules)) {
      return ErrorReply(fmt::format("{}: {}", bad_payload, *wrong));
    }
  }
  // A call through a pointer to member is still virtual, so the table can name the base class
  // functions and reach the concrete plane.
  return ((*data_plane).*handler)(data);
}

// The rules look at presence and type only: "ipAddr" must be a text, but what it says is not
// examined here, and keys not listed go through to the handler.
constexpr KeyRule kExitNodeKeys[] = {{"enableExit", KeyKind::kBool}, {"ipAddr", KeyKind::kText}};
constexpr KeyRule kRouteToExitKeys[] = {{"routeToExit", KeyKind::kText},
                                        {"masqueradeSubnet", KeyKind::kTextList}};
constexpr KeyRule kTunAddrKeys[] = {{"ipAddr", KeyKind::kText}};

json ControlPlaneStatus(const EventServices& services, const json& data) {
  // An unset function and one that returns null end in the same "not enabled" reply.
  std::shared_ptr<StatusSource> control_plane =
      services.current_control_plane ? services.current_control_plane() : nullptr;
  if (!control_plane) return ErrorReply("control plane is not enabled");
  return control_plane->EventGetStatus(data);
}

json ServiceStatus(const EventServices& services, const json& data) {
  if (!services.service_status) return ErrorReply("service status is not available");
  return services.service_status->EventGetStatus(data);
}

json UseProfile(const json& data) {
  if (!data.is_object()) return ErrorReply("invalid data format");
  auto name = data.find("name");
  if (name == data.end() || !name->is_string()) return ErrorReply("profile name is required");
  // Refers into `data` without a copy. get_ref throws for another type, which the is_string test
  // above rules out.
  const std::string& profile = name->get_ref<const std::string&>();
  // The profile error is passed on as the reply text, and such a reply has no "status" or
  // "message".
  if (auto used = profile::UsedProfile(profile); !used) return ErrorReply(used.error().Message());
  return json{{"error", ""},
              {"status", true},
              {"message", fmt::format("Switched to profile '{}' successfully", profile)}};
}

json StopDaemon() {
  Log().Info("ZerlaAgent-Down event received, sending SIGTERM signal");
  // The daemon's signal watcher runs the stop sequence while this reply is written.
  if (::kill(::getpid(), SIGTERM) != 0) {
    Log().Debug("failed to find process: {}", base::Errno(errno));
    return ErrorReply("failed to find process");
  }
  // Says that the signal was sent, not that the daemon has stopped.
  return ErrorReply("");
}

using Handler = std::function<json(const EventServices&, const json& data)>;

// Maps the exact event name to its handler. A new event needs an entry here; a name without one is
// answered with "unknown event".
const std::map<std::string, Handler, std::less<>>& Handlers() {
  static const auto* handlers = new std::map<std::string, Handler, std::less<>>{
      {"DP-Up",
       [](const EventServices& s, const json&) { return SetDataPlaneStatus(s, "enable"); }},
      {"DP-Down",
       [](const EventServices& s, const json&) { return SetDataPlaneStatus(s, "disable"); }},
      {"DP-ExitNode",
       [](const EventServices& s, const json& d) {
         // The rules and the prefix belong together: without "enableExit" the reply is the prefix,
         // a colon and what CheckPayload found missing.
         return ToDataPlane(s, d, &DataPlaneEvents::EventExitNode, kExitNodeKeys,
                            "error unmarshalling enable exit node data");
       }},
      {"DP-RouteToExitNode",
       [](const EventServices& s, const json& d) {
         return ToDataPlane(s, d, &DataPlaneEvents::EventRouteToExitNode, kRouteToExitKeys,
                            "error unmarshalling route to exit node data");
       }},
      {"DP-UpdateTunAddr",
       [](const EventServices& s, const json& d) {
         return ToDataPlane(s, d, &DataPlaneEvents::EventUpdateTunAddr, kTunAddrKeys,
                            "error unmarshalling tun data");
       }},
      {"DP-NewJoinedPeer",
       [](const EventServices& s, const json& d) {
         // The entries from here to "DP-GetStatus" give no rules, so any payload is handed on.
         return ToDataPlane(s, d, &DataPlaneEvents::EventNewJoinedPeer);
       }},
      {"DP-RemoveJoinedPeer",
       [](const EventServices& s, const json& d) {
         return ToDataPlane(s, d, &DataPlaneEvents::EventRemoveJoinedPeer);
       }},
      {"DP-AddForwardingRule",
       [](const EventServices& s, const json& d) {
         return ToDataPlane(s, d, &DataPlaneEvents::EventAddForwardingRule);
       }},
      {"DP-RemoveForwardingRule",
       [](const EventServices& s, const json& d) {
         return ToDataPlane(s, d, &DataPlaneEvents::EventRemoveForwardingRule);
       }},
      {"DP-GetStatus",
       [](const EventServices& s, const json& d) {
         return ToDataPlane(s, d, &DataPlaneEvents::EventGetStatus);
       }},
      {"CP-GetStatus", ControlPlaneStatus},
      {"Service-GetStatus", ServiceStatus},
      {"Profile-Use", [](const EventServices&, const json& d) { return UseProfile(d); }},
      {"ZerlaAgent-Down", [](const EventServices&, const json&) { return StopDaemon(); }},
  };
  return *handlers;
}

}  // namespace

json handleEvent(const json& request) {
  auto event = request.is_object() ? request.find("event") : request.end();
  // The order of the tests matters: the iterator is dereferenced only once the request is known to
  // be an object that has the key.
  if (!request.is_object() || event == request.end() || !event->is_string()) {
    Log().Debug("invalid event format: {}", RequestForLog(request));
    return ErrorReply("invalid event format");
  }
  const std::string& name = event->get_ref<const std::string&>();
  auto handler = Handlers().find(name);
  if (handler == Handlers().end()) {
    Log().Debug("unknown event: {}", name);
    return ErrorReply("unknown event");
  }
  // Handlers see null when the request has no "data". As a const json like `*data`, it keeps both
  // arms of the conditional below references, which avoids the copy.
  const json absent;
  // The services pointer fetched in the call below lives until the handler has returned, so
  // replacing the services meanwhile does not destroy the set in use.
  auto data = request.find("data");
  // By reference: a copy of the payload would only cost its size again.
  return handler->second(*CurrentEventServices(), data == request.end() ? absent : *data);
}

}  // namespace zerla::eventReceiver
