/*
 * Carries dialling options inside a base::Context, so they travel with a call without extra
 * parameters. Each With function returns a context with a value stored under a key private to this
 * file, and the matching Get function looks it up. Outside code can therefore reach these options
 * only through the functions here.
 */
#include "p2p-stack/core/network/context.h"

namespace p2p::network {
namespace {

const base::ContextKey<std::string> kSimConnectClient("simultaneous connect as client");
const base::ContextKey<std::string> kSimConnectServer("simultaneous connect as server");
const base::ContextKey<std::string> kNoDial("no dial");
const base::ContextKey<std::string> kForceDirectDial("force direct dial");
const base::ContextKey<base::Duration> kDialPeerTimeout("dial peer timeout");
const base::ContextKey<std::string> kAllowLimitedConn("allow limited connection");

std::pair<bool, std::string> Reason(const base::Context& ctx,
                                    const base::ContextKey<std::string>& key) {
  // The presence of a value decides, not its text: an option set with an empty reason still gives
  // true.
  if (const std::string* reason = ctx.Value(key)) return {true, *reason};
  return {false, ""};
}

}  // namespace

base::Context WithSimultaneousConnect(const base::Context& ctx, bool is_client,
                                      std::string reason) {
  // The role is encoded in the choice of key, so the stored value is just the reason.
  return base::WithValue(ctx, is_client ? kSimConnectClient : kSimConnectServer, std::move(reason));
}

// Returns whether the option is set, whether this side is the client, and the reason. The second
// part means nothing when the first is false.
std::tuple<bool, bool, std::string> GetSimultaneousConnect(const base::Context& ctx) {
  // The client key is looked up first, so it wins if both are found.
  if (const std::string* reason = ctx.Value(kSimConnectClient)) return {true, true, *reason};
  if (const std::string* reason = ctx.Value(kSimConnectServer)) return {true, false, *reason};
  return {false, false, ""};
}

base::Context WithNoDial(const base::Context& ctx, std::string reason) {
  return base::WithValue(ctx, kNoDial, std::move(reason));
}

std::pair<bool, std::string> GetNoDial(const base::Context& ctx) { return Reason(ctx, kNoDial); }

base::Context WithForceDirectDial(const base::Context& ctx, std::string reason) {
  return base::WithValue(ctx, kForceDirectDial, std::move(reason));
}

std::pair<bool, std::string> GetForceDirectDial(const base::Context& ctx) {
  return Reason(ctx, kForceDirectDial);
}

base::Context WithDialPeerTimeout(const base::Context& ctx, base::Duration timeout) {
  return base::WithValue(ctx, kDialPeerTimeout, timeout);
}

base::Duration GetDialPeerTimeout(const base::Context& ctx) {
  if (const base::Duration* timeout = ctx.Value(kDialPeerTimeout)) return *timeout;
  // Without an override the package-wide default applies. A stored timeout is returned as it is,
  // even zero.
  return DialPeerTimeout;
}

base::Context WithAllowLimitedConn(const base::Context& ctx, std::string reason) {
  return base::WithValue(ctx, kAllowLimitedConn, std::move(reason));
}

std::pair<bool, std::string> GetAllowLimitedConn(const base::Context& ctx) {
  return Reason(ctx, kAllowLimitedConn);
}

}  // namespace p2p::network
