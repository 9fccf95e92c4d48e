#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zerla::netlink {

// Builds one netlink message: the message header, the family's fixed header (nfgenmsg,
// ifinfomsg, rtmsg, ...) and attributes, nested ones included. Integer attributes are written
// in host order unless the name says big-endian, as the kernel's families expect them.
// The sequence number is filled in by the socket that sends the message.
class MessageBuilder {
 public:
  MessageBuilder(uint16_t type, uint16_t flags);

  // The family header, copied byte for byte and padded to the netlink alignment.
  MessageBuilder& FixedHeader(base::ByteSpan header);
  template <typename T>
  MessageBuilder& FixedHeader(const T& header) {
    return FixedHeader(base::ByteSpan(reinterpret_cast<const uint8_t*>(&header), sizeof header));
  }

  MessageBuilder& PutBytes(uint16_t type, base::ByteSpan data);
  // A NUL-terminated text, as the kernel's string attributes are.
  MessageBuilder& PutString(uint16_t type, std::string_view text);
  MessageBuilder& PutU8(uint16_t type, uint8_t v);
  MessageBuilder& PutU16(uint16_t type, uint16_t v);
  MessageBuilder& PutU32(uint16_t type, uint32_t v);
  MessageBuilder& PutU32Be(uint16_t type, uint32_t v);
  MessageBuilder& PutU64Be(uint16_t type, uint64_t v);

  // Opens a nested attribute; every attribute put until the matching EndNested() is inside it.
  [[nodiscard]] size_t BeginNested(uint16_t type);
  MessageBuilder& EndNested(size_t token);

  // The finished message with its length set.
  [[nodiscard]] base::Bytes Finish() &&;

 private:
  void Pad();
  base::Bytes buf_;
};

// Adds `flags` to the header of a finished message.
void AddFlags(base::Bytes& message, uint16_t flags);

// One attribute as received; `type` is without the nested and byte-order flags.
struct Attribute {
  uint16_t type = 0;
  base::Bytes data;

  [[nodiscard]] base::Result<uint8_t> U8() const;
  [[nodiscard]] base::Result<uint16_t> U16() const;
  [[nodiscard]] base::Result<uint32_t> U32() const;
  [[nodiscard]] base::Result<uint32_t> U32Be() const;
  [[nodiscard]] base::Result<uint64_t> U64Be() const;
  // The text up to the first NUL (or the whole payload when it has none).
  [[nodiscard]] std::string String() const;
};

// The attributes of a message or of a nested attribute, in wire order.
class AttributeList {
 public:
  AttributeList() = default;
  explicit AttributeList(std::vector<Attribute> attrs) : attrs_(std::move(attrs)) {}

  // Parses a run of attributes; a length that runs past the end is an error.
  [[nodiscard]] static base::Result<AttributeList> Parse(base::ByteSpan data);

  // The first attribute of `type`, or nullptr.
  [[nodiscard]] const Attribute* Find(uint16_t type) const;
  // The nested attributes inside the first attribute of `type`; an empty list when absent.
  [[nodiscard]] base::Result<AttributeList> Nested(uint16_t type) const;

  [[nodiscard]] const std::vector<Attribute>& all() const { return attrs_; }

 private:
  std::vector<Attribute> attrs_;
};

// One received message; `payload` is everything after the message header.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  base::Bytes payload;

  // For NLMSG_ERROR: the negative errno carried by the message (0 is an acknowledgement).
  [[nodiscard]] base::Result<int> ErrorCode() const;
  // The attributes after a fixed header of `fixed_size` bytes (rounded up to the alignment).
  [[nodiscard]] base::Result<AttributeList> Attributes(size_t fixed_size) const;
};

// Splits a datagram into its messages; a length that runs past the end is an error.
[[nodiscard]] base::Result<std::vector<Message>> ParseMessages(base::ByteSpan datagram);

}  // namespace zerla::netlink
