/*
 * Converts multiaddresses between text, binary and component lists, and cuts or joins those lists.
 * Parse and FromBytes both look up a protocol, find the extent of its value and leave validation
 * to the Component factories, so a bad value fails the whole address. Printing and encoding then
 * walk the components in order. Operations on addresses build new ones and leave their inputs
 * unchanged.
 */
#include "p2p-stack/multiaddr/multiaddr.h"

#include <algorithm>

#include "p2p-stack/multiformats/varint.h"

namespace p2p::multiaddr {
namespace {

namespace mf = p2p::multiformats;

base::Error NoProtocolWithName(std::string_view name) {
  return base::Error(fmt::format("no protocol with name {:?}", name));
}

}  // namespace

base::Result<Component> Component::New(std::string_view name, std::string_view value) {
  const multiaddr::Protocol* protocol = ProtocolWithName(name);
  if (protocol == nullptr) return std::unexpected(NoProtocolWithName(name));
  if (protocol->size == 0) {
    if (!value.empty()) {
      return std::unexpected(
          base::Error(fmt::format("protocol {} does not take a value", protocol->name)));
    }
    // A protocol of size 0 has a null transcoder in the table, so this branch must return before
    // the transcoder is used below.
    return Component(protocol, {});
  }
  auto bytes = protocol->transcoder->StringToBytes(value);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return Component(protocol, std::move(*bytes));
}

// The component keeps the address of `protocol`, which must outlive it; entries of the static
// protocol table do. The value bytes are copied, so the caller's buffer may go away afterwards.
base::Result<Component> Component::FromRawValue(const multiaddr::Protocol& protocol,
                                                base::ByteSpan value) {
  if (protocol.size == 0) {
    if (!value.empty()) {
      return std::unexpected(
          base::Error(fmt::format("protocol {} does not take a value", protocol.name)));
    }
  } else if (auto ok = protocol.transcoder->ValidateBytes(value); !ok) {
    // The protocol name becomes the error's context, as in "dns: empty dns name".
    return std::unexpected(base::Wrap(std::move(ok).error(), protocol.name));
  }
  return Component(&protocol, base::Bytes(value.begin(), value.end()));
}

std::string Component::Value() const {
  if (protocol_->size == 0) return "";
  // Values are validated when a component is made, so printing cannot fail.
  auto text = protocol_->transcoder->BytesToString(value_);
  return text ? std::move(*text) : std::string();
}

std::string Component::String() const {
  std::string out = fmt::format("/{}", protocol_->name);
  if (protocol_->size == 0) return out;
  std::string value = Value();
  // A path value carries its own leading slash.
  if (!(protocol_->path && value.starts_with('/'))) out.push_back('/');
  out += value;
  return out;
}

// Only variable-size values get a length, because a reader knows the others from the protocol
// table. For example, /dns/a becomes 35 01 61 in hex: code 53, length 1, then the letter. Codes
// above 127 take more than one byte, so p2p (421) is written a5 03.
void Component::AppendBytes(base::Bytes& out) const {
  mf::AppendUvarint(out, static_cast<uint64_t>(protocol_->code));
  if (protocol_->size == kLengthPrefixedVarSize) mf::AppendUvarint(out, value_.size());
  out.insert(out.end(), value_.begin(), value_.end());
}

base::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text == "/") return std::unexpected(base::Error("empty multiaddr"));
  if (text.front() != '/') {
    return std::unexpected(
        base::Error(fmt::format("invalid multiaddr {:?}: must begin with /", text)));
  }
  // Trailing slashes end the text, all of them: a path value of a lone slash could not be
  // written back as text that parses to it again.
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text == "/") return std::unexpected(base::Error("empty multiaddr"));
  std::vector<std::string_view> parts;
  for (size_t pos = 1; pos <= text.size();) {
    const size_t next = std::min(text.find('/', pos), text.size());
    parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  std::vector<Component> components;
  for (size_t i = 0; i < parts.size(); ++i) {
    const multiaddr::Protocol* protocol = ProtocolWithName(parts[i]);
    if (protocol == nullptr) return std::unexpected(NoProtocolWithName(parts[i]));
    std::string value;
    if (protocol->size != 0) {
      if (i + 1 >= parts.size()) {
        return std::unexpected(base::Error(
            fmt::format("unexpected end of multiaddr: {} needs a value", protocol->name)));
      }
      if (protocol->path) {
        // The rest of the text, slashes included, is the path.
        for (size_t j = i + 1; j < parts.size(); ++j) value += fmt::format("/{}", parts[j]);
        // Nothing can follow a path value, so this ends the outer loop. For /unix/tmp/a.sock the
        // value is "/tmp/a.sock".
        i = parts.size();
      } else {
        // Steps onto the value, so that the loop's own increment lands on the next protocol name.
        value = std::string(parts[++i]);
      }
    }
    // Uses the table's name, since `i` may by now point at the value or past the end.
    auto component = Component::New(protocol->name, value);
    if (!component) {
      return std::unexpected(base::Wrap(std::move(component).error(),
                                        fmt::format("failed to parse multiaddr {:?}", text)));
    }
    components.push_back(std::move(*component));
  }
  return Multiaddr(std::move(components));
}

// Reads components until the input is used up, so leftover bytes are decoded as another component
// or refused. Each pass consumes at least the code, which guarantees an end.
base::Result<Multiaddr> Multiaddr::FromBytes(base::ByteSpan bytes) {
  if (bytes.empty()) return std::unexpected(base::Error("empty multiaddr"));
  std::vector<Component> components;
  while (!bytes.empty()) {
    auto code = mf::ReadUvarint(bytes);
    if (!code) return std::unexpected(base::Wrap(std::move(code).error(), "multiaddr code"));
    bytes = bytes.subspan(code->size);
    // The range check comes before the cast so that a large varint cannot turn into some other,
    // valid int code. The error below still prints the full number.
    const multiaddr::Protocol* protocol =
        code->value <= 0x7fffffff ? ProtocolWithCode(static_cast<int>(code->value)) : nullptr;
    if (protocol == nullptr) {
      return std::unexpected(base::Error(fmt::format("no protocol with code {}", code->value)));
    }
    size_t size = 0;
    if (protocol->size == kLengthPrefixedVarSize) {
      auto length = mf::ReadUvarint(bytes);
      if (!length) {
        return std::unexpected(
            base::Wrap(std::move(length).error(), fmt::format("{} value length", protocol->name)));
      }
      bytes = bytes.subspan(length->size);
      size = length->value;
    } else {
      // Table sizes are in bits: tcp's 16 gives 2 bytes, and 0 gives an empty value.
      size = static_cast<size_t>(protocol->size) / 8;
    }
    // Must precede first(size), whose behaviour is undefined beyond the span's end. The bytes 04
    // 7f 00 stop here: ip4 needs 4 bytes and 2 are left.
    if (size > bytes.size()) {
      return std::unexpected(base::Error(
          fmt::format("{} value needs {} bytes, have {}", protocol->name, size, bytes.size())));
    }
    auto component = Component::FromRawValue(*protocol, bytes.first(size));
    if (!component) return std::unexpected(std::move(component).error());
    components.push_back(std::move(*component));
    bytes = bytes.subspan(size);
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::String() const {
  std::string out;
  for (const Component& c : components_) out += c.String();
  return out;
}

base::Bytes Multiaddr::Bytes() const {
  base::Bytes out;
  for (const Component& c : components_) c.AppendBytes(out);
  return out;
}

// A component without a value succeeds with "", so an error means the protocol is absent.
base::Result<std::string> Multiaddr::ValueForProtocol(int code) const {
  for (const Component& c : components_) {
    if (c.Code() == code) return c.Value();
  }
  return std::unexpected(base::Error("protocol not found in multiaddr"));
}

bool Multiaddr::HasProtocol(int code) const {
  return std::any_of(components_.begin(), components_.end(),
                     [code](const Component& c) { return c.Code() == code; });
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  std::vector<Component> out = components_;
  out.insert(out.end(), other.components_.begin(), other.components_.end());
  return Multiaddr(std::move(out));
}

// Compares whole components, from the last possible position back to the first. A match at
// position 0 leaves the empty address.
Multiaddr Multiaddr::Decapsulate(const Multiaddr& other) const {
  // Keeps the unsigned subtraction below from wrapping, and stops an empty `other` from counting
  // as a match.
  if (other.Empty() || other.components_.size() > components_.size()) return *this;
  // The test reads `start` before decrementing it, so position 0 is tried too. With 5 components
  // and an `other` of 1, the positions are 4 down to 0.
  for (size_t start = components_.size() - other.components_.size() + 1; start-- > 0;) {
    if (std::equal(other.components_.begin(), other.components_.end(),
                   components_.begin() + static_cast<long>(start))) {
      return Multiaddr(std::vector<Component>(components_.begin(),
                                              components_.begin() + static_cast<long>(start)));
    }
  }
  return *this;
}

// An address that is a prefix of another sorts first. Both sides are encoded afresh on every
// comparison, which matters when sorting many addresses.
std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
  const base::Bytes ab = a.Bytes();
  const base::Bytes bb = b.Bytes();
  return std::lexicographical_compare_three_way(ab.begin(), ab.end(), bb.begin(), bb.end());
}

std::pair<std::optional<Component>, Multiaddr> SplitFirst(const Multiaddr& addr) {
  if (addr.Empty()) return {std::nullopt, Multiaddr()};
  // A view into `addr`, not a copy; the components are copied when the pair is built.
  auto all = addr.Components();
  return {all.front(), Multiaddr(std::vector<Component>(all.begin() + 1, all.end()))};
}

std::pair<Multiaddr, std::optional<Component>> SplitLast(const Multiaddr& addr) {
  if (addr.Empty()) return {Multiaddr(), std::nullopt};
  auto all = addr.Components();
  return {Multiaddr(std::vector<Component>(all.begin(), all.end() - 1)), all.back()};
}

std::vector<Multiaddr> Split(const Multiaddr& addr) {
  std::vector<Multiaddr> out;
  for (const Component& c : addr.Components()) out.emplace_back(c);
  return out;
}

Multiaddr Join(std::span<const Multiaddr> addrs) {
  std::vector<Component> out;
  // Both Components() calls view the same vector, so the iterators form a valid range. Empty
  // addresses add nothing.
  for (const Multiaddr& a : addrs)
    out.insert(out.end(), a.Components().begin(), a.Components().end());
  return Multiaddr(std::move(out));
}

}  // namespace p2p::multiaddr
