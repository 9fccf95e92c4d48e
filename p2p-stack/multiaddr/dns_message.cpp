/*
 * Turns DNS wire bytes into a DnsMessage and back. Parsing takes the header, the questions and the
 * three record sections in turn through one ByteReader, but follows names in the whole message,
 * because a compressed name continues at an earlier offset. Encoding appends to one buffer with
 * one NameWriter, whose suffix offsets are shared by questions and records. Both directions stop
 * at the first error and return it instead of a partial message.
 */
#include "p2p-stack/multiaddr/dns_message.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace p2p::multiaddr {
namespace {

// Counts wire bytes, with a length byte for each label and the final zero, so dotted text can
// reach 253 characters.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxLabelLength = 63;
constexpr uint16_t kTopBit = 0x8000;

base::Error Malformed(std::string_view what) {
  return base::Error(fmt::format("malformed DNS message: {}", what));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Makes the keys of NameWriter's map, so names that differ only in ASCII case share one offset.
std::string LowerName(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

// Reads a name at `pos` of `message`; `end` is where the name's own bytes end (after the first
// pointer, or after the final zero label).
base::Result<std::string> ReadName(base::ByteSpan message, size_t pos, size_t& end) {
  std::string name;
  size_t wire_length = 1;  // the final zero label
  bool jumped = false;
  // Every pointer must lead before the previous one's target (or the name's start), so the
  // walk only ever moves backwards between jumps and cannot loop.
  size_t limit = pos;
  while (true) {
    if (pos >= message.size()) return std::unexpected(Malformed("name runs past the end"));
    const uint8_t len = message[pos];
    // Both top bits set mark a pointer; the other 14 bits are an offset from the start of the
    // message. The bytes c0 0c give (0 << 8) | 0x0c = 12, the first byte after the header.
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= message.size()) return std::unexpected(Malformed("cut name pointer"));
      const size_t target = ((len & 0x3f) << 8) | message[pos + 1];
      if (target >= limit) return std::unexpected(Malformed("name pointer not backwards"));
      // The first jump alone sets `end`: the caller resumes after these two bytes, wherever the
      // rest of the name lies.
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = target;
      limit = target;
      continue;
    }
    if ((len & 0xc0) != 0) return std::unexpected(Malformed("unknown label type"));
    if (len == 0) {
      if (!jumped) end = pos + 1;
      return name;
    }
    if (pos + 1 + len > message.size()) return std::unexpected(Malformed("cut label"));
    // Labels reached through pointers count too, so jumps cannot stretch a name past the limit.
    // Three labels of 63 and one of 61 give 1 + 192 + 62 = 255, which still fits.
    wire_length += 1 + len;
    if (wire_length > kMaxNameLength) return std::unexpected(Malformed("name too long"));
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(message.data() + pos + 1), len);
    pos += 1 + len;
  }
}

// Reads a name at the reader's position and moves the reader past the name's own bytes. `r` must
// run over `message` from its first byte, since its position is used as an offset into it.
base::Result<std::string> ReadNameAt(base::ByteSpan message, base::ByteReader& r) {
  size_t end = 0;
  auto name = ReadName(message, r.Position(), end);
  if (!name) return name;
  if (auto skipped = r.Skip(end - r.Position()); !skipped) return std::unexpected(skipped.error());
  return name;
}

// Fills the field that fits `record.type`, which the caller must set beforehand. The range must
// lie inside `message`; ReadRecords makes sure of that by skipping the data first.
base::Result<void> ReadRecordData(base::ByteSpan message, size_t start, size_t length,
                                  DnsRecord& record) {
  base::ByteSpan data = message.subspan(start, length);
  base::ByteReader r(data);
  switch (record.type) {
    case kDnsTypePTR:
    case kDnsTypeCNAME: {
      size_t end = 0;
      // Gets the whole message, not `data`, because a pointer may lead out of the record. The
      // check on `end` then holds the name's own bytes to the record's length.
      auto target = ReadName(message, start, end);
      if (!target) return std::unexpected(target.error());
      if (end > start + length) return std::unexpected(Malformed("name beyond its record"));
      record.target = std::move(*target);
      return {};
    }
    case kDnsTypeSRV: {
      auto priority = r.ReadUint16();
      auto weight = r.ReadUint16();
      auto port = r.ReadUint16();
      if (!port) return std::unexpected(Malformed("cut SRV record"));
      size_t end = 0;
      auto target = ReadName(message, start + 6, end);
      if (!target) return std::unexpected(target.error());
      if (end > start + length) return std::unexpected(Malformed("name beyond its record"));
      record.srv = DnsSrv{*priority, *weight, *port, std::move(*target)};
      return {};
    }
    case kDnsTypeTXT:
      // Each string is a length byte and that many bytes: 30 bytes of data can be two strings of
      // 14. Data of length zero leaves `txt` empty.
      while (r.Remaining() > 0) {
        auto len = r.ReadUint8();
        auto text = r.ReadBytes(*len);
        if (!text) return std::unexpected(Malformed("cut TXT string"));
        record.txt.push_back(base::AsString(*text));
      }
      return {};
    case kDnsTypeA:
    case kDnsTypeAAAA:
      if (length != (record.type == kDnsTypeA ? 4u : 16u)) {
        return std::unexpected(Malformed("address of the wrong size"));
      }
      [[fallthrough]];
    default:
      record.data.assign(data.begin(), data.end());
      return {};
  }
}

base::Result<void> ReadRecords(base::ByteSpan message, base::ByteReader& r, uint16_t count,
                               std::vector<DnsRecord>& out) {
  for (uint16_t i = 0; i < count; ++i) {
    DnsRecord record;
    auto name = ReadNameAt(message, r);
    if (!name) return std::unexpected(name.error());
    record.name = std::move(*name);
    auto type = r.ReadUint16();
    auto klass = r.ReadUint16();
    auto ttl = r.ReadUint32();
    auto length = r.ReadUint16();
    if (!length) return std::unexpected(Malformed("cut record"));
    const size_t start = r.Position();
    // Moves on by the announced length, so the next record is found there whatever the data of
    // this one holds.
    if (auto skipped = r.Skip(*length); !skipped) return std::unexpected(Malformed("cut record"));
    record.type = *type;
    record.klass = *klass & ~kTopBit;
    record.cache_flush = (*klass & kTopBit) != 0;
    record.ttl = *ttl;
    if (auto data = ReadRecordData(message, start, *length, record); !data) {
      return std::unexpected(data.error());
    }
    out.push_back(std::move(record));
  }
  return {};
}

// Writes names with compression: each suffix already written is pointed to.
class NameWriter {
 public:
  explicit NameWriter(base::Bytes& out) : out_(out) {}

  // Works from the left, one label at a time. If the whole remaining suffix is known, a pointer
  // ends the name; otherwise the label is written and the shorter rest is tried. With
  // "_p2p._udp.local" at offset 12, "inst._p2p._udp.local" becomes the label "inst" and the
  // pointer c0 0c, 7 bytes in all. After an error the buffer may hold part of a name, so the
  // caller must drop it.
  base::Result<void> Write(std::string_view name) {
    if (name.size() + 2 > kMaxNameLength) return std::unexpected(Malformed("name too long"));
    std::string_view rest = name;
    while (!rest.empty()) {
      auto known = offsets_.find(LowerName(rest));
      if (known != offsets_.end()) {
        base::AppendUint16(out_, static_cast<uint16_t>(0xc000 | known->second));
        return {};
      }
      // Taken before the label is appended, so the offset is that of its length byte. A pointer
      // holds 14 bits, so suffixes from 0x4000 on are written but not remembered.
      if (out_.size() < 0x4000) offsets_.emplace(LowerName(rest), out_.size());
      const size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      // An empty label would be a zero byte, which ends a name, and a length over 63 would run
      // into the two bits that mark pointers.
      if (label.empty() || label.size() > kMaxLabelLength) {
        return std::unexpected(Malformed(fmt::format("bad label in {:?}", std::string(name))));
      }
      base::AppendUint8(out_, static_cast<uint8_t>(label.size()));
      base::AppendBytes(out_, base::AsSpan(label));
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    base::AppendUint8(out_, 0);
    return {};
  }

 private:
  // Must hold the message from its first byte, since its size serves as the offset for pointers.
  base::Bytes& out_;
  std::map<std::string, size_t> offsets_;
};

base::Result<void> WriteRecord(base::Bytes& out, NameWriter& names, const DnsRecord& record) {
  if (auto ok = names.Write(record.name); !ok) return ok;
  base::AppendUint16(out, record.type);
  base::AppendUint16(out, static_cast<uint16_t>(record.klass | (record.cache_flush ? kTopBit : 0)));
  base::AppendUint32(out, record.ttl);
  // The length is not known until the names in the data are compressed, so two zero bytes hold its
  // place and are overwritten at the end. An index is kept because appending may move the buffer.
  const size_t length_at = out.size();
  base::AppendUint16(out, 0);
  switch (record.type) {
    case kDnsTypePTR:
    case kDnsTypeCNAME:
      if (auto ok = names.Write(record.target); !ok) return ok;
      break;
    case kDnsTypeSRV:
      base::AppendUint16(out, record.srv.priority);
      base::AppendUint16(out, record.srv.weight);
      base::AppendUint16(out, record.srv.port);
      if (auto ok = names.Write(record.srv.target); !ok) return ok;
      break;
    case kDnsTypeTXT:
      for (const std::string& text : record.txt) {
        if (text.size() > 255) return std::unexpected(Malformed("TXT string over 255 bytes"));
        base::AppendUint8(out, static_cast<uint8_t>(text.size()));
        base::AppendBytes(out, base::AsSpan(text));
      }
      if (record.txt.empty()) base::AppendUint8(out, 0);  // a TXT record holds one string at least
      break;
    case kDnsTypeA:
    case kDnsTypeAAAA:
      if (record.data.size() != (record.type == kDnsTypeA ? 4u : 16u)) {
        return std::unexpected(Malformed("address of the wrong size"));
      }
      [[fallthrough]];
    default:
      base::AppendBytes(out, record.data);
  }
  const size_t length = out.size() - length_at - 2;
  if (length > 0xffff) return std::unexpected(Malformed("record too long"));
  base::StoreUint16(std::span(out).subspan(length_at, 2), static_cast<uint16_t>(length));
  return {};
}

}  // namespace

// Sizes are compared first because std::equal reads as many characters of `b` as `a` has.
bool DnsNameEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

base::Result<DnsMessage> ParseDnsMessage(base::ByteSpan message) {
  base::ByteReader r(message);
  DnsMessage parsed;
  auto id = r.ReadUint16();
  auto flags = r.ReadUint16();
  auto questions = r.ReadUint16();
  auto answers = r.ReadUint16();
  auto authorities = r.ReadUint16();
  auto additionals = r.ReadUint16();
  if (!additionals) return std::unexpected(Malformed("cut header"));
  parsed.id = *id;
  parsed.flags = *flags;
  for (uint16_t i = 0; i < *questions; ++i) {
    auto name = ReadNameAt(message, r);
    if (!name) return std::unexpected(name.error());
    auto type = r.ReadUint16();
    auto klass = r.ReadUint16();
    if (!klass) return std::unexpected(Malformed("cut question"));
    parsed.questions.push_back(DnsQuestion{std::move(*name), *type,
                                           static_cast<uint16_t>(*klass & ~kTopBit),
                                           (*klass & kTopBit) != 0});
  }
  for (auto [count, out] :
       {std::pair{*answers, &parsed.answers}, std::pair{*authorities, &parsed.authorities},
        std::pair{*additionals, &parsed.additionals}}) {
    if (auto ok = ReadRecords(message, r, count, *out); !ok) return std::unexpected(ok.error());
  }
  return parsed;
}

base::Result<base::Bytes> EncodeDnsMessage(const DnsMessage& message) {
  base::Bytes out;
  base::AppendUint16(out, message.id);
  base::AppendUint16(out, message.flags);
  for (size_t count : {message.questions.size(), message.answers.size(), message.authorities.size(),
                       message.additionals.size()}) {
    if (count > 0xffff) return std::unexpected(Malformed("too many entries"));
    base::AppendUint16(out, static_cast<uint16_t>(count));
  }
  // One writer serves the whole message, so records can point to names in the questions.
  NameWriter names(out);
  for (const DnsQuestion& q : message.questions) {
    if (auto ok = names.Write(q.name); !ok) return std::unexpected(ok.error());
    base::AppendUint16(out, q.type);
    base::AppendUint16(out, static_cast<uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const DnsRecord& record : *section) {
      if (auto ok = WriteRecord(out, names, record); !ok) return std::unexpected(ok.error());
    }
  }
  if (out.size() > 0xffff) return std::unexpected(Malformed("message too long"));
  return out;
}

base::Result<std::vector<std::string>> ParseTxtAnswer(base::ByteSpan message) {
  auto parsed = ParseDnsMessage(message);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::string> records;
  for (const DnsRecord& answer : parsed->answers) {
    if (answer.type != kDnsTypeTXT) continue;  // e.g. a CNAME on the way
    // Starts afresh for each record: strings are joined within a record, not across records.
    std::string joined;
    for (const std::string& text : answer.txt) joined += text;
    records.push_back(std::move(joined));
  }
  return records;
}

}  // namespace p2p::multiaddr
