/*
 * Parses "address/prefix" text of either family into the address as given, the prefix length and
 * the network address, and prints the network form back.
 */
#include "internal/network/cidr.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/endpoint.h"

namespace zerla::network {

namespace {

base::Error Invalid(std::string_view text) {
  return base::Error(fmt::format("invalid CIDR address: {}", text));
}

}  // namespace

std::string Cidr::NetworkString() const {
  auto endpoint = base::Endpoint::FromBytes(network, 0);
  return fmt::format("{}/{}", endpoint ? endpoint->IPString() : "", prefix_len);
}

base::Result<Cidr> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(Invalid(text));
  const std::string_view length = text.substr(slash + 1);
  auto endpoint = base::Endpoint::FromIP(text.substr(0, slash), 0);
  // Allows one to three digits without a leading zero, so "/08" and "/+8" fail and the number
  // stays at or below 999.
  if (!endpoint || length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (length.size() > 1 && length.front() == '0')) {
    return std::unexpected(Invalid(text));
  }
  unsigned prefix = 0;
  std::from_chars(length.data(), length.data() + length.size(), prefix);
  Cidr cidr;
  cidr.family = endpoint->Family();
  cidr.ip.assign(endpoint->IPBytes().begin(), endpoint->IPBytes().end());
  // Checked before narrowing to uint8_t, where 300 would turn into 44.
  if (prefix > cidr.ip.size() * 8) return std::unexpected(Invalid(text));
  cidr.prefix_len = static_cast<uint8_t>(prefix);
  cidr.network = cidr.ip;
  for (size_t bit = prefix; bit < cidr.network.size() * 8; ++bit) {
    cidr.network[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return cidr;
}

}  // namespace zerla::network
