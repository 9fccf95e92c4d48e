/*
 * Converts limits to and from JSON. Parsing goes from the whole configuration to rows and map
 * entries, then field by field to the value parsers, and the first error travels back up with the
 * keys it passed put in front. Writing runs the same way through the to_json overloads, which the
 * JSON library finds by argument type, and leaves out default values. A written 0 is read as
 * "block all", because 0 internally means "default".
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "p2p-stack/p2p/host/resource-manager/json_fields.h"
#include "p2p-stack/p2p/host/resource-manager/limit.h"
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"
#include "p2p-stack/p2p/host/resource-manager/limit_fields.h"

namespace p2p::resource_manager {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// The three codes, by their exact JSON text.
template <typename V>
std::optional<V> Code(std::string_view text) {
  // The quotes are part of the comparison. No match is not an error: the callers then try the text
  // as a number.
  if (text == "\"default\"") return V{0};
  if (text == "\"unlimited\"") return V{-1};
  if (text == "\"blockAll\"") return V{-2};
  return std::nullopt;
}

base::Result<int32_t> ParseInt32(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, which has to be checked
  // before use.
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(base::Error(fmt::format("invalid JSON: {}", text)));
  }
  // The library stores non-negative integers as unsigned and negative ones as signed. Unsigned
  // must be tested first, since is_number_integer is true for both. Fractions, strings and numbers
  // out of range fall through to the error, so 2147483648 is refused.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= INT32_MAX) return static_cast<int32_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  }
  return std::unexpected(base::Error(
      fmt::format("cannot unmarshal {} {} into a 32-bit integer", value.type_name(), text)));
}

base::Result<int64_t> ParseDecimal64(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing characters, as in "12x", and the error code covers text without
  // digits and values beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(base::Error(fmt::format("invalid decimal number \"{}\"", text)));
  }
  return v;
}

// The pointer is there for its type alone: it picks the parser that fits the field and is not
// read.
base::Result<LimitVal> Parse(std::string_view text, const LimitVal*) { return ParseLimitVal(text); }
base::Result<LimitVal64> Parse(std::string_view text, const LimitVal64*) {
  return ParseLimitVal64(text);
}

base::Result<ResourceLimits> ResourceLimitsFrom(const json& j) {
  if (!j.is_object()) return std::unexpected(base::Error("limits are not a JSON object"));
  ResourceLimits out;
  std::optional<base::Error> error;
  // The field walk can't be stopped early, so once an error is set the remaining calls return at
  // once and the first error is kept. Missing keys leave their field at default, and unknown keys
  // are ignored.
  ForEachLimitField(out, [&](const char* key, auto& field) {
    auto it = j.find(key);
    if (error || it == j.end()) return;
    auto v = Parse(it->dump(), &field);
    if (!v) {
      error = base::Errorf("{}: {}", key, v.error());
      return;
    }
    field = *v;
  });
  if (error) return std::unexpected(*error);
  return out;
}

template <typename K, typename KeyFn>
void PutMap(ordered_json& j, const char* key, const OptionalMap<K, ResourceLimits>& map,
            KeyFn key_text) {
  // An empty map is left out like an absent one, so the difference between them is lost when the
  // text is read back.
  if (!map || map->empty()) return;
  ordered_json entries = ordered_json::object();
  for (const auto& [k, limits] : *map) entries[key_text(k)] = limits;
  j[key] = std::move(entries);
}

void PutRow(ordered_json& j, const char* key, const ResourceLimits& row) {
  if (!row.IsDefault()) j[key] = row;
}

}  // namespace

void to_json(ordered_json& j, const BaseLimit& l) {
  j = ordered_json::object();
  ForEachLimitField(l, [&](const char* key, const auto& v) { PutNonZero(j, key, v); });
}

// Spelled out by hand because an increase has FDFraction in place of FD and so does not fit
// ForEachLimitField.
void to_json(ordered_json& j, const BaseLimitIncrease& l) {
  j = ordered_json::object();
  PutNonZero(j, "Streams", l.Streams);
  PutNonZero(j, "StreamsInbound", l.StreamsInbound);
  PutNonZero(j, "StreamsOutbound", l.StreamsOutbound);
  PutNonZero(j, "Conns", l.Conns);
  PutNonZero(j, "ConnsInbound", l.ConnsInbound);
  PutNonZero(j, "ConnsOutbound", l.ConnsOutbound);
  PutNonZero(j, "Memory", l.Memory);
  PutNonZero(j, "FDFraction", l.FDFraction);
}

void to_json(ordered_json& j, const LimitVal& v) {
  if (v == kDefaultLimit) {
    j = "default";
  } else if (v == kBlockAllLimit) {
    j = "blockAll";
  } else if (v == kUnlimited) {
    j = "unlimited";
  } else {
    // A plain number is reached only when the value is none of the three codes, so 0 is written as
    // "default" and not as a digit.
    j = v.value;
  }
}

void to_json(ordered_json& j, const LimitVal64& v) {
  if (v == kUnlimited64) {
    j = "unlimited";
  } else if (v == kDefaultLimit64) {
    j = "default";
  } else if (v == kBlockAllLimit64) {
    j = "blockAll";
  } else {
    // Written as a string because ParseLimitVal64 takes bare numbers only within 32 bits;
    // 8589934592 as a number could not be read back.
    j = std::to_string(v.value);
  }
}

void to_json(ordered_json& j, const ResourceLimits& l) {
  j = ordered_json::object();
  ForEachLimitField(l, [&](const char* key, const auto& v) {
    // 0 is "default", and reading a missing key gives the same value, so nothing is lost by
    // leaving it out.
    if (v.value != 0) j[key] = v;
  });
}

base::Result<LimitVal> ParseLimitVal(std::string_view text) {
  // The codes must be tried first, since ParseInt32 refuses every string.
  if (auto code = Code<LimitVal>(text)) return *code;
  base::Result<int32_t> v = ParseInt32(text);
  if (!v) return std::unexpected(v.error());
  return *v == 0 ? kBlockAllLimit : LimitVal{*v};
}

base::Result<LimitVal64> ParseLimitVal64(std::string_view text) {
  if (auto code = Code<LimitVal64>(text)) return *code;
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  int64_t v = 0;
  // Text that isn't valid JSON is not a string here either, so it goes to ParseInt32, which parses
  // it again and reports the error.
  if (value.is_string()) {
    base::Result<int64_t> parsed = ParseDecimal64(value.get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    v = *parsed;
  } else {
    base::Result<int32_t> parsed = ParseInt32(text);
    if (!parsed)
      return std::unexpected(base::Errorf("failed to unmarshal limit value: {}", parsed.error()));
    v = *parsed;
  }
  // Covers both spellings: the string "0" and the bare 0 both give "block all".
  return v == 0 ? kBlockAllLimit64 : LimitVal64{v};
}

base::Result<ResourceLimits> ParseResourceLimits(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(base::Error(fmt::format("invalid JSON: {}", text)));
  }
  return ResourceLimitsFrom(value);
}

void to_json(ordered_json& j, const PartialLimitConfig& cfg) {
  const auto same = [](const std::string& k) { return k; };
  j = ordered_json::object();
  PutRow(j, "System", cfg.System);
  PutRow(j, "Transient", cfg.Transient);
  PutRow(j, "AllowlistedSystem", cfg.AllowlistedSystem);
  PutRow(j, "AllowlistedTransient", cfg.AllowlistedTransient);
  PutRow(j, "ServiceDefault", cfg.ServiceDefault);
  PutMap(j, "Service", cfg.Service, same);
  PutRow(j, "ServicePeerDefault", cfg.ServicePeerDefault);
  PutMap(j, "ServicePeer", cfg.ServicePeer, same);
  PutRow(j, "ProtocolDefault", cfg.ProtocolDefault);
  PutMap(j, "Protocol", cfg.Protocol, same);
  PutRow(j, "ProtocolPeerDefault", cfg.ProtocolPeerDefault);
  PutMap(j, "ProtocolPeer", cfg.ProtocolPeer, same);
  PutRow(j, "PeerDefault", cfg.PeerDefault);
  // Peer keys are written as text, in the form that peer::Decode reads back in
  // ParsePartialLimitConfig.
  PutMap(j, "Peer", cfg.Peer, [](const peer::ID& p) { return p.String(); });
  PutRow(j, "Conn", cfg.Conn);
  PutRow(j, "Stream", cfg.Stream);
}

base::Result<PartialLimitConfig> ParsePartialLimitConfig(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A discarded value is not an object, so this catches malformed text as well as valid JSON of
  // another kind.
  if (!value.is_object()) {
    return std::unexpected(base::Error(fmt::format("invalid limit configuration: {}", text)));
  }
  PartialLimitConfig cfg;
  // Shared by the two lambdas below: after the first failure every later row and map call does
  // nothing, which lets the calls run without a check after each.
  std::optional<base::Error> error;
  const auto row = [&](const char* key, ResourceLimits& out) {
    auto it = value.find(key);
    if (error || it == value.end()) return;
    base::Result<ResourceLimits> parsed = ResourceLimitsFrom(*it);
    if (!parsed) {
      error = base::Errorf("{}: {}", key, parsed.error());
      return;
    }
    out = *parsed;
  };
  const auto map = [&](const char* key, auto& out, auto decode_key) {
    auto it = value.find(key);
    // A null map counts as absent. A null row does not: it reaches ResourceLimitsFrom and fails as
    // not an object.
    if (error || it == value.end() || it->is_null()) return;
    if (!it->is_object()) {
      error = base::Error(fmt::format("{}: not a JSON object", key));
      return;
    }
    // Created before the loop, so that {} gives a present but empty map, which Build turns into a
    // present map.
    out.emplace();
    for (const auto& [k, entry] : it->items()) {
      auto map_key = decode_key(k);
      base::Result<ResourceLimits> parsed = ResourceLimitsFrom(entry);
      if (!map_key || !parsed) {
        // If both the key and its limits are bad, the key's error is the one reported.
        error = base::Errorf("{} {}: {}", key, k, !map_key ? map_key.error() : parsed.error());
        return;
      }
      out->emplace(*map_key, *parsed);
    }
  };
  // Plain names can't fail to decode, but returning a Result lets them share the key check with
  // peer IDs.
  const auto text_key = [](const std::string& k) -> base::Result<std::string> { return k; };
  row("System", cfg.System);
  row("Transient", cfg.Transient);
  row("AllowlistedSystem", cfg.AllowlistedSystem);
  row("AllowlistedTransient", cfg.AllowlistedTransient);
  row("ServiceDefault", cfg.ServiceDefault);
  map("Service", cfg.Service, text_key);
  row("ServicePeerDefault", cfg.ServicePeerDefault);
  map("ServicePeer", cfg.ServicePeer, text_key);
  row("ProtocolDefault", cfg.ProtocolDefault);
  map("Protocol", cfg.Protocol, text_key);
  row("ProtocolPeerDefault", cfg.ProtocolPeerDefault);
  map("ProtocolPeer", cfg.ProtocolPeer, text_key);
  row("PeerDefault", cfg.PeerDefault);
  map("Peer", cfg.Peer, [](const std::string& k) { return peer::Decode(k); });
  row("Conn", cfg.Conn);
  row("Stream", cfg.Stream);
  if (error) return std::unexpected(*error);
  return cfg;
}

}  // namespace p2p::resource_manager
