#pragma once

#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/netlink/message.h"
#include "base/result.h"

namespace zerla::netlink {

// The family header at the start of `message`'s payload; a shorter payload is an error that
// names the kind of message (`what`).
template <typename T>
base::Result<T> FixedHeader(const Message& message, std::string_view what) {
  T header{};
  if (message.payload.size() < sizeof header) {
    return std::unexpected(base::Error(fmt::format("{} message: need {} bytes, have {}", what,
                                                   sizeof header, message.payload.size())));
  }
  std::memcpy(&header, message.payload.data(), sizeof header);
  return header;
}

// The first attribute of `type` read as a `T`; nullopt when absent or too short.
template <typename T>
std::optional<T> Raw(const AttributeList& attrs, uint16_t type) {
  const Attribute* attr = attrs.Find(type);
  if (attr == nullptr || attr->data.size() < sizeof(T)) return std::nullopt;
  T value{};
  std::memcpy(&value, attr->data.data(), sizeof value);
  return value;
}

}  // namespace zerla::netlink
