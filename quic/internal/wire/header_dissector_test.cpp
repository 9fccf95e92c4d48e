// Decodes packets written by the header code with tshark's QUIC dissector, a reader that shares
// no code with ours. Skipped where tshark is not installed.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/internal/wire/testing/pcap.h"
#include "quic/internal/wire/version_negotiation.h"

namespace quic::wire {
namespace {

using protocol::PacketType;

// One line per captured datagram; the dissector's own warnings dropped.
std::vector<std::string> Dissect(const std::vector<base::Bytes>& datagrams,
                                 const std::vector<std::string>& fields) {
  // The capture file lives in this directory, so dir has to stay in scope until tshark has
  // finished reading it.
  base::testing::TempDir dir;
  const base::Bytes pcap = testing::PcapOfDatagrams(datagrams, 50000, 443);
  const std::string path = dir.WriteFile(
      "headers.pcap", std::string_view(reinterpret_cast<const char*>(pcap.data()), pcap.size()));
  // With -T fields tshark prints one column per -e option, in the order given and joined by the
  // separator, so the expected strings depend on the order of `fields`. A field that occurs
  // several times in one datagram is joined with commas inside its column, and a field that is
  // absent leaves its column empty.
  std::vector<std::string> argv = {"tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=|"};
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  auto out = base::testing::RunCommand(argv);
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    return {};
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    // A last line without a newline ends at the end of the output; start then moves past size()
    // and the loop stops.
    if (end == std::string::npos) end = out->size();
    std::string line = out->substr(start, end - start);
    // Keeping such a line would break both the line count and the index by which the test finds
    // each datagram.
    if (!line.starts_with("Running as user")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The IDs differ in length (8 and 3 bytes) and content, so swapped or misread IDs show up in the
// output.
ExtendedHeader Header(PacketType type, protocol::Version v) {
  ExtendedHeader h;
  h.Type = type;
  h.Version = v;
  h.DestConnectionID = protocol::ParseConnectionID(base::Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  h.SrcConnectionID = protocol::ParseConnectionID(base::Bytes{9, 10, 11});
  h.PacketNumber = 0x1337;
  h.PacketNumberLen = protocol::kPacketNumberLen2;
  return h;
}

// The header followed by `payload_len` payload bytes, with a Length that covers them.
base::Bytes Packet(ExtendedHeader h, protocol::Version v, size_t payload_len) {
  // Length counts the packet number too: 2 + 30 gives 32. It has to be set before Append, which
  // writes it into the header.
  h.Length = static_cast<protocol::ByteCount>(h.PacketNumberLen + payload_len);
  base::Bytes b;
  EXPECT_TRUE(h.Append(b, v).has_value());
  b.insert(b.end(), payload_len, 0x55);
  return b;
}

TEST(HeaderDissectorTest, TsharkReadsOurLongHeaders) {
  if (!base::testing::RunCommand({"tshark", "--version"})) GTEST_SKIP() << "tshark not installed";
  using protocol::kVersion1;
  using protocol::kVersion2;

  ExtendedHeader initial = Header(PacketType::kInitial, kVersion1);
  initial.Token = {'t', 'o', 'k', 'n'};
  // Both packets travel in one datagram and so share one output line, with the Handshake's values
  // after the commas.
  base::Bytes coalesced = Packet(initial, kVersion1, 30);
  base::AppendBytes(coalesced, Packet(Header(PacketType::kHandshake, kVersion1), kVersion1, 10));

  ExtendedHeader retry = Header(PacketType::kRetry, kVersion1);
  retry.Token = {'r', 'e', 't', 'r', 'y'};
  base::Bytes retry_packet;
  ASSERT_TRUE(retry.Append(retry_packet, kVersion1).has_value());
  // Append writes a Retry only up to the token. Without these 16 bytes the end of the token would
  // be taken for the tag.
  retry_packet.insert(retry_packet.end(), 16, 0x77);  // integrity tag

  const protocol::Version ours[] = {kVersion1, kVersion2};
  // The destination ID comes first. The two IDs are the reverse of those in Header(), as in an
  // answer to such a packet.
  const base::Bytes vn = ComposeVersionNegotiation(
      protocol::ArbitraryLenConnectionID(base::Bytes{9, 10, 11}),
      protocol::ArbitraryLenConnectionID(base::Bytes{1, 2, 3, 4, 5, 6, 7, 8}), ours);

  const std::vector<std::string> lines =
      Dissect({coalesced, retry_packet, vn,
               Packet(Header(PacketType::kHandshake, kVersion2), kVersion2, 20)},
              {"quic.long.packet_type", "quic.long.packet_type_v2", "quic.version", "quic.dcid",
               "quic.scid", "quic.token_length", "quic.token", "quic.length", "quic.retry_token",
               "quic.supported_version"});
  ASSERT_EQ(lines.size(), 4u);
  // v1 types: 0 Initial, 2 Handshake, 3 Retry; v2 types are numbered apart (3 Handshake).
  EXPECT_EQ(lines[0],
            "0,2||0x00000001,0x00000001|0102030405060708,0102030405060708|090a0b,090a0b|4|"
            "746f6b6e|32,12||");
  EXPECT_EQ(lines[1], "3||0x00000001|0102030405060708|090a0b||||7265747279|");
  // The versions are matched as substrings, which leaves their order and any further entries in
  // the list open.
  EXPECT_THAT(lines[2], ::testing::StartsWith("||0x00000000|090a0b|0102030405060708|||||"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("0x00000001"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("0x6b3343cf"));
  // A version 2 type appears in the second column and leaves the first empty; 22 is 2
  // packet-number bytes plus 20 of payload.
  EXPECT_EQ(lines[3], "|3|0x6b3343cf|0102030405060708|090a0b|||22||");
}

}  // namespace
}  // namespace quic::wire
