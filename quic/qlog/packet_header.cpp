/*
 * Copies traced packet headers into records and writes those records as JSON members. The
 * transform functions build the records; the Encode methods write only keys and values, so the
 * caller opens and closes the object around them. What a packet does not have is mostly left out
 * rather than shown as a placeholder, and the record types differ in when they do so.
 */
#include "quic/qlog/packet_header.h"

#include <fmt/format.h>

#include "base/text.h"
#include "quic/qlog/names.h"

namespace quic::qlog {
namespace {

std::string_view KeyPhaseText(protocol::KeyPhaseBit bit) {
  switch (bit) {
    case protocol::KeyPhaseBit::kZero:
      return "0";
    case protocol::KeyPhaseBit::kOne:
      return "1";
    case protocol::KeyPhaseBit::kUndefined:
      break;
  }
  // Reached for kUndefined and for a value outside the enumeration.
  return "undefined";
}

// The length key always, the ID only when it has bytes.
void ConnectionIDFields(JsonWriter& w, std::string_view len_key, std::string_view id_key,
                        const protocol::ConnectionID& id) {
  w.Key(len_key).Int(id.Len());
  if (id.Len() != 0) w.Key(id_key).String(id.String());
}

}  // namespace

void token::Encode(JsonWriter& w) const { w.Key("data").String(base::Hex(Raw)); }

void packetHeader::Encode(JsonWriter& w) const {
  w.Key("packet_type").String(logging::String(PacketType));
  // A Retry packet has no number, so the record's default 0 would mislead; for the other types 0
  // is a real number and is written.
  if (PacketType != logging::PacketType::kRetry) w.Key("packet_number").Int(PacketNumber);
  if (Version != protocol::Version{0}) {
    // Hex without prefix or leading zeros: version 1 gives "1".
    w.Key("version").String(fmt::format("{:x}", static_cast<uint32_t>(Version)));
  }
  // A 1-RTT header carries only the destination ID, so there is no source to show.
  if (PacketType != logging::PacketType::k1RTT) {
    ConnectionIDFields(w, "scil", "scid", SrcConnectionID);
  }
  ConnectionIDFields(w, "dcil", "dcid", DestConnectionID);
  if (KeyPhaseBit != protocol::KeyPhaseBit::kUndefined) {
    w.Key("key_phase_bit").String(KeyPhaseText(KeyPhaseBit));
  }
  if (Token) {
    w.Key("token").BeginObject();
    Token->Encode(w);
    w.EndObject();
  }
}

void shortHeader::Encode(JsonWriter& w) const {
  w.Key("packet_type").String(logging::String(logging::PacketType::k1RTT));
  // There is no length key here, unlike in packetHeader, so an empty ID leaves no mark in the
  // record.
  if (DestConnectionID.Len() != 0) w.Key("dcid").String(DestConnectionID.String());
  w.Key("packet_number").Int(PacketNumber);
  // Written even when the bit is undefined, as "undefined"; packetHeader leaves the key out then.
  w.Key("key_phase_bit").String(KeyPhaseText(KeyPhaseBit));
}

void packetHeaderVersionNegotiation::Encode(JsonWriter& w) const {
  w.Key("packet_type").String(logging::String(logging::PacketType::kVersionNegotiation));
  // Both lengths and both IDs are written here, even at length 0.
  w.Key("scil").Int(SrcConnectionID.Len());
  w.Key("scid").String(SrcConnectionID.String());
  w.Key("dcil").Int(DestConnectionID.Len());
  w.Key("dcid").String(DestConnectionID.String());
}

void packetHeaderWithType::Encode(JsonWriter& w) const {
  w.Key("packet_type").String(logging::String(PacketType));
  if (PacketNumber != protocol::kInvalidPacketNumber) w.Key("packet_number").Int(PacketNumber);
}

void packetHeaderWithTypeAndPacketNumber::Encode(JsonWriter& w) const {
  w.Key("packet_type").String(logging::String(PacketType));
  w.Key("packet_number").Int(PacketNumber);
}

packetHeader transformLongHeader(const wire::ExtendedHeader& hdr) {
  packetHeader h{
      .PacketType = logging::PacketTypeOf(hdr),
      .KeyPhaseBit = hdr.KeyPhase,
      .PacketNumber = hdr.PacketNumber,
      .Version = hdr.Version,
      .SrcConnectionID = hdr.SrcConnectionID,
      .DestConnectionID = hdr.DestConnectionID,
      .Token = std::nullopt,
  };
  // An empty token stays unset, so Encode writes no "token" object instead of one with empty data.
  if (!hdr.Token.empty()) h.Token = token{.Raw = hdr.Token};
  return h;
}

shortHeader transformShortHeader(const logging::ShortHeader& hdr) {
  return shortHeader{.DestConnectionID = hdr.DestConnectionID,
                     .PacketNumber = hdr.PacketNumber,
                     .KeyPhaseBit = hdr.KeyPhase};
}

}  // namespace quic::qlog
