/*
 * Writes netlink messages into one growing byte buffer and cuts received datagrams back into
 * messages and attributes. When building, a header goes in first with length 0, and EndNested or
 * Finish patches the length once the contents are known. When parsing, ParseMessages splits the
 * datagram, Message::Attributes skips the family header, AttributeList::Parse splits the rest, and
 * the typed getters check sizes as values are read. Headers are copied with memcpy both ways, so
 * the bytes need no particular alignment. An attribute's length field leaves out its trailing
 * padding, yet the next one starts at a multiple of four.
 */
#include "base/netlink/message.h"

#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zerla::netlink {

namespace {

constexpr size_t kAttrHeader = NLA_HDRLEN;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t Align(size_t n) { return NLMSG_ALIGN(n); }

template <typename T>
void AppendRaw(base::Bytes& out, const T& v) {
  size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

template <typename T>
void StoreRaw(base::Bytes& out, size_t at, const T& v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Despite the name, data longer than T is accepted and only its leading bytes are read; shorter
// data is an error.
template <typename T>
base::Result<T> LoadExact(const Attribute& attr) {
  if (attr.data.size() < sizeof(T)) {
    return std::unexpected(base::Error(fmt::format("attribute {}: need {} bytes, have {}",
                                                   attr.type, sizeof(T), attr.data.size())));
  }
  T v;
  std::memcpy(&v, attr.data.data(), sizeof v);
  return v;
}

}  // namespace

MessageBuilder::MessageBuilder(uint16_t type, uint16_t flags) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  AppendRaw(buf_, header);
}

// Run after each piece of variable size, so the buffer length is a multiple of four whenever the
// next header is appended. The padding bytes are zero.
void MessageBuilder::Pad() { buf_.resize(Align(buf_.size()), 0); }

MessageBuilder& MessageBuilder::FixedHeader(base::ByteSpan header) {
  base::AppendBytes(buf_, header);
  Pad();
  return *this;
}

MessageBuilder& MessageBuilder::PutBytes(uint16_t type, base::ByteSpan data) {
  nlattr attr{};
  // The length covers header and data but not the padding: 5 bytes of data give a length of 9 and
  // take up 12 bytes in the buffer.
  attr.nla_len = static_cast<uint16_t>(kAttrHeader + data.size());
  attr.nla_type = type;
  AppendRaw(buf_, attr);
  base::AppendBytes(buf_, data);
  Pad();
  return *this;
}

MessageBuilder& MessageBuilder::PutString(uint16_t type, std::string_view text) {
  base::Bytes data(text.begin(), text.end());
  // The terminator is part of the data, so "eth0" is stored as 5 bytes.
  data.push_back(0);
  return PutBytes(type, data);
}

MessageBuilder& MessageBuilder::PutU8(uint16_t type, uint8_t v) {
  return PutBytes(type, base::ByteSpan(&v, 1));
}

MessageBuilder& MessageBuilder::PutU16(uint16_t type, uint16_t v) {
  return PutBytes(type, base::ByteSpan(reinterpret_cast<const uint8_t*>(&v), sizeof v));
}

MessageBuilder& MessageBuilder::PutU32(uint16_t type, uint32_t v) {
  return PutBytes(type, base::ByteSpan(reinterpret_cast<const uint8_t*>(&v), sizeof v));
}

MessageBuilder& MessageBuilder::PutU32Be(uint16_t type, uint32_t v) {
  base::Bytes data;
  base::AppendUint32(data, v);
  return PutBytes(type, data);
}

MessageBuilder& MessageBuilder::PutU64Be(uint16_t type, uint64_t v) {
  base::Bytes data;
  base::AppendUint64(data, v);
  return PutBytes(type, data);
}

size_t MessageBuilder::BeginNested(uint16_t type) {
  // The token is an offset rather than a pointer, because the buffer may move as it grows. It must
  // go to EndNested before any attribute that belongs outside is put.
  size_t start = buf_.size();
  nlattr attr{};
  attr.nla_type = type | NLA_F_NESTED;
  AppendRaw(buf_, attr);
  return start;
}

MessageBuilder& MessageBuilder::EndNested(size_t token) {
  nlattr attr{};
  std::memcpy(&attr, buf_.data() + token, sizeof attr);
  // Everything from the nested header to the current end belongs to the attribute. Opened at
  // offset 16 with one 32-bit value inside, it ends at 28 and gets length 12.
  attr.nla_len = static_cast<uint16_t>(buf_.size() - token);
  StoreRaw(buf_, token, attr);
  return *this;
}

// Callable only on an rvalue, since the buffer is moved out and the builder is used up.
base::Bytes MessageBuilder::Finish() && {
  nlmsghdr header{};
  std::memcpy(&header, buf_.data(), sizeof header);
  header.nlmsg_len = static_cast<uint32_t>(buf_.size());
  StoreRaw(buf_, 0, header);
  return std::move(buf_);
}

// `message` must hold at least a whole message header, as the result of Finish does. Flags already
// set are kept.
void AddFlags(base::Bytes& message, uint16_t flags) {
  nlmsghdr header{};
  std::memcpy(&header, message.data(), sizeof header);
  header.nlmsg_flags |= flags;
  StoreRaw(message, 0, header);
}

base::Result<uint8_t> Attribute::U8() const { return LoadExact<uint8_t>(*this); }
base::Result<uint16_t> Attribute::U16() const { return LoadExact<uint16_t>(*this); }
base::Result<uint32_t> Attribute::U32() const { return LoadExact<uint32_t>(*this); }

base::Result<uint32_t> Attribute::U32Be() const {
  // Used only for its size check; the host-order value is dropped and the number is read again
  // from the raw bytes.
  auto v = LoadExact<uint32_t>(*this);
  if (!v) return v;
  return base::LoadUint32(data);
}

base::Result<uint64_t> Attribute::U64Be() const {
  auto v = LoadExact<uint64_t>(*this);
  if (!v) return v;
  return base::LoadUint64(data);
}

std::string Attribute::String() const {
  auto end = std::find(data.begin(), data.end(), uint8_t{0});
  return std::string(data.begin(), end);
}

base::Result<AttributeList> AttributeList::Parse(base::ByteSpan data) {
  std::vector<Attribute> attrs;
  size_t pos = 0;
  // `pos` never passes the end, so the unsigned subtraction cannot wrap. A tail too short for a
  // header is ignored, not reported.
  while (data.size() - pos >= kAttrHeader) {
    nlattr header{};
    std::memcpy(&header, data.data() + pos, sizeof header);
    // A length below the header size would make the body size below wrap around, and a length of 0
    // would keep the loop at the same place forever.
    if (header.nla_len < kAttrHeader || header.nla_len > data.size() - pos) {
      return std::unexpected(
          base::Error(fmt::format("attribute of {} bytes at offset {} exceeds the {} bytes left",
                                  header.nla_len, pos, data.size() - pos)));
    }
    Attribute attr;
    // Without the flag bits, an attribute written by BeginNested is found under its plain type.
    attr.type = header.nla_type & NLA_TYPE_MASK;
    auto body = data.subspan(pos + kAttrHeader, header.nla_len - kAttrHeader);
    attr.data.assign(body.begin(), body.end());
    attrs.push_back(std::move(attr));
    // The last attribute may come without padding: with 9 bytes left and a length of 9, the
    // aligned step of 12 is cut back to 9.
    pos = std::min(data.size(), pos + Align(header.nla_len));
  }
  return AttributeList(std::move(attrs));
}

const Attribute* AttributeList::Find(uint16_t type) const {
  for (const Attribute& attr : attrs_) {
    if (attr.type == type) return &attr;
  }
  return nullptr;
}

base::Result<AttributeList> AttributeList::Nested(uint16_t type) const {
  const Attribute* attr = Find(type);
  // Callers cannot tell an absent attribute from one that is present but empty.
  if (attr == nullptr) return AttributeList();
  auto nested = Parse(attr->data);
  if (!nested)
    return std::unexpected(base::Wrap(nested.error(), fmt::format("in attribute {}", type)));
  return nested;
}

base::Result<int> Message::ErrorCode() const {
  int32_t code = 0;
  if (payload.size() < sizeof code) {
    return std::unexpected(base::Error(
        fmt::format("error message: need {} bytes, have {}", sizeof code, payload.size())));
  }
  std::memcpy(&code, payload.data(), sizeof code);
  return code;
}

base::Result<AttributeList> Message::Attributes(size_t fixed_size) const {
  // The padding after the fixed header must be present too: a 5-byte header needs 8 bytes of
  // payload, even when no attribute follows.
  size_t skip = Align(fixed_size);
  if (payload.size() < skip) {
    return std::unexpected(base::Error(
        fmt::format("message of type {}: need {} bytes, have {}", type, skip, payload.size())));
  }
  return AttributeList::Parse(base::ByteSpan(payload).subspan(skip));
}

base::Result<std::vector<Message>> ParseMessages(base::ByteSpan datagram) {
  std::vector<Message> out;
  size_t pos = 0;
  while (datagram.size() - pos >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, datagram.data() + pos, sizeof header);
    // The same guard as for attributes: it keeps the body inside the datagram and makes each pass
    // move forward. One bad length fails the whole datagram, including messages already split off.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - pos) {
      return std::unexpected(
          base::Error(fmt::format("message of {} bytes at offset {} exceeds the {} bytes left",
                                  header.nlmsg_len, pos, datagram.size() - pos)));
    }
    Message msg;
    msg.type = header.nlmsg_type;
    msg.flags = header.nlmsg_flags;
    msg.seq = header.nlmsg_seq;
    msg.pid = header.nlmsg_pid;
    auto body = datagram.subspan(pos + sizeof header, header.nlmsg_len - sizeof header);
    // The payload is copied, so the messages stay valid after the receive buffer is reused.
    msg.payload.assign(body.begin(), body.end());
    out.push_back(std::move(msg));
    pos = std::min(datagram.size(), pos + Align(header.nlmsg_len));
  }
  return out;
}

}  // namespace zerla::netlink
