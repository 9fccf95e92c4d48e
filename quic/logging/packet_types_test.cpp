/*
 * Pins the text of each packet type and drop reason by walking the enum values from 0, then probes
 * values beyond the last one. The expected lists are in enum order, so a reordered enum or table
 * fails here.
 */
#include "quic/logging/packet_types.h"

#include <gtest/gtest.h>

#include <iterator>

namespace quic::logging {
namespace {

TEST(PacketTypesTest, PacketTypeAndDropReasonTexts) {
  const std::string_view types[] = {
      "initial", "handshake",       "retry", "0RTT", "version_negotiation",
      "1RTT",    "stateless_reset", ""};
  for (uint8_t i = 0; i < std::size(types); ++i) {
    // The index is printed as an int because a uint8_t would be streamed as a character.
    EXPECT_EQ(String(static_cast<PacketType>(i)), types[i]) << int(i);
  }
  // The empty text belongs to 7, so 8 is the first value out of range.
  EXPECT_EQ(String(static_cast<PacketType>(8)), "unknown packet type");
  EXPECT_EQ(String(static_cast<PacketType>(200)), "unknown packet type");

  const std::string_view reasons[] = {"key_unavailable",
                                      "unknown_connection_id",
                                      "header_parse_error",
                                      "payload_decrypt_error",
                                      "protocol_violation",
                                      "dos_prevention",
                                      "unsupported_version",
                                      "unexpected_packet",
                                      "unexpected_source_connection_id",
                                      "unexpected_version",
                                      "duplicate"};
  for (uint8_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_EQ(String(static_cast<PacketDropReason>(i)), reasons[i]) << int(i);
  }
  // Reasons end at 10, which makes 11 the first unknown one.
  EXPECT_EQ(String(static_cast<PacketDropReason>(11)), "unknown packet drop reason");
}

}  // namespace
}  // namespace quic::logging
