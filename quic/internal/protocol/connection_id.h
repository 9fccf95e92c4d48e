#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/text.h"

namespace quic::protocol {

// A connection ID of 0 to 20 bytes, held inline so that copying and comparing never allocate.
// The bytes past Len() are always zero, so whole-record equality is ID equality.
class ConnectionID {
 public:
  constexpr ConnectionID() = default;

  [[nodiscard]] constexpr int Len() const { return len_; }
  // A copy of the used bytes.
  [[nodiscard]] base::Bytes Bytes() const {
    return base::Bytes(bytes_.begin(), bytes_.begin() + len_);
  }
  // A view of the used bytes, valid while this ID is.
  [[nodiscard]] base::ByteSpan Span() const { return {bytes_.data(), len_}; }
  // Lower-case hex, or "(empty)".
  [[nodiscard]] std::string String() const;

  friend constexpr bool operator==(const ConnectionID&, const ConnectionID&) = default;

 private:
  friend ConnectionID ParseConnectionID(base::ByteSpan b);
  std::array<uint8_t, kMaxConnIDLen> bytes_{};
  uint8_t len_ = 0;
};

// Wraps 0 to 20 bytes. A longer input is a programming error (the parsers check lengths first)
// and stops the process with "invalid conn id length".
[[nodiscard]] ConnectionID ParseConnectionID(base::ByteSpan b);

// `n` bytes from the cryptographic random source; n above 20 stops the process.
[[nodiscard]] ConnectionID GenerateConnectionID(int n);
// The client's first destination connection ID: 8 to 20 random bytes.
[[nodiscard]] ConnectionID GenerateConnectionIDForInitial();

// A connection ID of any length: only Version Negotiation packets carry IDs beyond 20 bytes.
class ArbitraryLenConnectionID {
 public:
  ArbitraryLenConnectionID() = default;
  explicit ArbitraryLenConnectionID(base::ByteSpan b) : bytes_(b.begin(), b.end()) {}

  [[nodiscard]] int Len() const { return static_cast<int>(bytes_.size()); }
  [[nodiscard]] base::Bytes Bytes() const { return bytes_; }
  [[nodiscard]] std::string String() const;

  friend bool operator==(const ArbitraryLenConnectionID&,
                         const ArbitraryLenConnectionID&) = default;

 private:
  base::Bytes bytes_;
};

using StatelessResetToken = std::array<uint8_t, kStatelessResetTokenLen>;

// Random IDs of a fixed length: the generator an endpoint uses when it is given none.
struct DefaultConnectionIDGenerator {
  int ConnLen = 0;

  [[nodiscard]] ConnectionID GenerateConnectionID() const {
    return protocol::GenerateConnectionID(ConnLen);
  }
  [[nodiscard]] int ConnectionIDLen() const { return ConnLen; }
};

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::ConnectionID> {
  size_t operator()(const quic::protocol::ConnectionID& id) const noexcept {
    base::ByteSpan b = id.Span();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
