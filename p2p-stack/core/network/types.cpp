/*
 * Turns the network enumerations into text by using each value as an index into a table of names.
 * A value outside its table yields a fallback instead of an out-of-bounds read.
 */
#include "p2p-stack/core/network/types.h"

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace p2p::network {
namespace {

// Works for enumerations whose values run from 0 without gaps, in the order of `names`. With
// kConnectedness, 4 gives "Limited" and 5 gives the fallback.
template <typename E, size_t N>
std::string Lookup(E value, const std::array<std::string_view, N>& names,
                   std::string_view fallback) {
  const auto index = static_cast<int32_t>(value);
  // The sign is tested first, because a negative index cast to size_t would turn into a huge
  // number.
  if (index < 0 || static_cast<size_t>(index) >= N) return std::string(fallback);
  return std::string(names[static_cast<size_t>(index)]);
}

// The position in each table is the enumerator's numeric value, so a new or moved enumerator needs
// the same change here.
constexpr std::array<std::string_view, 3> kDirections = {"Unknown", "Inbound", "Outbound"};
constexpr std::array<std::string_view, 5> kConnectedness = {
    "NotConnected", "Connected", "CanConnect", "CannotConnect", "Limited"};
constexpr std::array<std::string_view, 3> kReachability = {"Unknown", "Public", "Private"};
constexpr std::array<std::string_view, 3> kNATDeviceTypes = {"Unknown", "Cone", "Symmetric"};
constexpr std::array<std::string_view, 2> kNATTransports = {"UDP", "TCP"};
constexpr std::array<std::string_view, 3> kDialUpdateKinds = {"DialFailed", "DialSuccessful",
                                                              "UpdateKindHandshakeProgressed"};

}  // namespace

std::string String(Direction d) { return Lookup(d, kDirections, "(unrecognized)"); }
std::string String(Connectedness c) { return Lookup(c, kConnectedness, "(unrecognized)"); }
std::string String(Reachability r) { return Lookup(r, kReachability, "(unrecognized)"); }
std::string String(NATDeviceType t) { return Lookup(t, kNATDeviceTypes, "unrecognized"); }
std::string String(NATTransportProtocol p) { return Lookup(p, kNATTransports, "unrecognized"); }
// Does not use Lookup because its fallback carries the number: 7 gives
// "DialUpdateKind<Unknown-7>".
std::string String(DialUpdateKind k) {
  const auto index = static_cast<int32_t>(k);
  if (index < 0 || static_cast<size_t>(index) >= kDialUpdateKinds.size()) {
    return fmt::format("DialUpdateKind<Unknown-{}>", index);
  }
  return std::string(kDialUpdateKinds[static_cast<size_t>(index)]);
}

}  // namespace p2p::network
