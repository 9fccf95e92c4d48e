#pragma once

#include <compare>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::multiaddr {

// One protocol with its value, e.g. /tcp/443. Immutable and cheap to copy.
class Component {
 public:
  // Parses `value` (text form; "" for protocols without a value) for the protocol `name`.
  [[nodiscard]] static base::Result<Component> New(std::string_view name, std::string_view value);
  // A component from its raw binary value, validated as the protocol requires.
  [[nodiscard]] static base::Result<Component> FromRawValue(const multiaddr::Protocol& protocol,
                                                            base::ByteSpan value);

  [[nodiscard]] const multiaddr::Protocol& Protocol() const { return *protocol_; }
  [[nodiscard]] int Code() const { return protocol_->code; }
  [[nodiscard]] const base::Bytes& RawValue() const { return value_; }
  // The value's text form ("443"); "" for protocols without a value.
  [[nodiscard]] std::string Value() const;
  // "/tcp/443".
  [[nodiscard]] std::string String() const;
  // Code, length prefix where the protocol has one, and value.
  void AppendBytes(base::Bytes& out) const;

  friend bool operator==(const Component& a, const Component& b) {
    return a.protocol_->code == b.protocol_->code && a.value_ == b.value_;
  }

 private:
  Component(const multiaddr::Protocol* protocol, base::Bytes value)
      : protocol_(protocol), value_(std::move(value)) {}
  const multiaddr::Protocol* protocol_;
  base::Bytes value_;
};

// A multiaddress: a sequence of components. The empty address is the "no address" value;
// parsing never yields it. Immutable and freely shared between threads.
class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}
  explicit Multiaddr(Component component) : components_{std::move(component)} {}

  // Text form: "/ip4/127.0.0.1/udp/1234/quic-v1". A trailing slash is accepted.
  [[nodiscard]] static base::Result<Multiaddr> Parse(std::string_view text);
  // Binary form: each component as varint code, optional varint length, value.
  [[nodiscard]] static base::Result<Multiaddr> FromBytes(base::ByteSpan bytes);

  [[nodiscard]] bool Empty() const { return components_.empty(); }
  [[nodiscard]] std::span<const Component> Components() const { return components_; }
  [[nodiscard]] std::string String() const;
  [[nodiscard]] base::Bytes Bytes() const;

  // The text value of the first component with protocol `code`.
  [[nodiscard]] base::Result<std::string> ValueForProtocol(int code) const;
  [[nodiscard]] bool HasProtocol(int code) const;

  // This address followed by `other`.
  [[nodiscard]] Multiaddr Encapsulate(const Multiaddr& other) const;
  // Everything before the last occurrence of `other`; this address unchanged when `other` does
  // not occur in it.
  [[nodiscard]] Multiaddr Decapsulate(const Multiaddr& other) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  // Orders by binary form, so sorting is stable across processes.
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b);

 private:
  std::vector<Component> components_;
};

// The first component and the rest; nullopt and the empty address for an empty input.
[[nodiscard]] std::pair<std::optional<Component>, Multiaddr> SplitFirst(const Multiaddr& addr);
// The rest and the last component; the empty address and nullopt for an empty input.
[[nodiscard]] std::pair<Multiaddr, std::optional<Component>> SplitLast(const Multiaddr& addr);
// One single-component address per component.
[[nodiscard]] std::vector<Multiaddr> Split(const Multiaddr& addr);
// The addresses one after another.
[[nodiscard]] Multiaddr Join(std::span<const Multiaddr> addrs);

inline std::ostream& operator<<(std::ostream& os, const Multiaddr& addr) {
  return os << addr.String();
}

}  // namespace p2p::multiaddr

template <>
struct fmt::formatter<p2p::multiaddr::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const p2p::multiaddr::Multiaddr& addr, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(addr.String(), ctx);
  }
};
