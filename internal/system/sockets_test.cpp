/*
 * Feeds lines in the kernel's format to the parser and compares whole sockets, then lists tables
 * from a temporary file-system root. The expected addresses hold on a little-endian host, because
 * the kernel prints address words in host byte order. Bad lines must fail the table, while missing
 * tables must not.
 */
#include "internal/system/sockets.h"

#include <sys/socket.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"

namespace zerla::system {
namespace {

// The parser skips the first line whatever it says, so each table text here has to begin with one.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

TEST(SocketTableTest, AddressesPortsAndStatesOfBothFamilies) {
  std::string tcp4 = std::string(kHeader) +
                     "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 "
                     "00000000     0        0 16 1 000000005350f161 100 0 0 10 0\n"
                     "   1: 0100007F:A35E 0A00000A:8DA1 01 00000000:00000000 03:00000FA8 "
                     "00000000     0        0 0 3 00000000e39d1bef\n";
  auto v4 = ParseSocketTable(tcp4, SOCK_STREAM, false);
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  ASSERT_EQ(v4->size(), 2u);
  // Port 0016 is 22, and state 0A is 10, LISTEN.
  EXPECT_EQ((*v4)[0], (Socket{SOCK_STREAM, "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN"}));
  // 0100007F holds the bytes 7F 00 00 01 in memory, and port A35E is 41822. 0A00000A reads the
  // same in both directions, so the local address is the one that proves the byte order.
  EXPECT_EQ((*v4)[1], (Socket{SOCK_STREAM, "127.0.0.1", 41822, "10.0.0.10", 36257, "ESTABLISHED"}));

  std::string udp6 = std::string(kHeader) +
                     "  12: 00000000000000000000000001000000:1F90 "
                     "00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 "
                     "00000000     0        0 4242 2 0000000000000000 0\n"
                     "  13: 0000000000000000FFFF00000100000A:0035 "
                     "B80D0120000000000000000001000000:14E9 01 00000000:00000000 00:00000000 "
                     "00000000     0        0 4243 2 0000000000000000 0\n";
  auto v6 = ParseSocketTable(udp6, SOCK_DGRAM, true);
  ASSERT_TRUE(v6.has_value()) << v6.error().Message();
  ASSERT_EQ(v6->size(), 2u);
  // The reversal works within each 32-bit word, not across the address: the last word 01000000
  // becomes 00 00 00 01, hence ::1. State 07 is CLOSE.
  EXPECT_EQ((*v6)[0], (Socket{SOCK_DGRAM, "::1", 8080, "::", 0, "CLOSE"}));
  // The words FFFF0000 and 0100000A become 00 00 FF FF and 0A 00 00 01, an IPv4-mapped address.
  // B80D0120 becomes 20 01 0D B8.
  EXPECT_EQ((*v6)[1],
            (Socket{SOCK_DGRAM, "::ffff:10.0.0.1", 53, "2001:db8::1", 5353, "ESTABLISHED"}));
}

TEST(SocketTableTest, MalformedLinesAreErrors) {
  // Each line breaks one rule and is otherwise well-formed, so a rule that stops working shows up
  // by its line. The port 10000 is hexadecimal for 65536, one above the limit.
  for (std::string_view line : {
           "   0: 00000000:0016 00000000:0000\n",                             // no state
           "   0: 0000000:0016 00000000:0000 0A\n",                           // short address
           "   0: 00000000:10000 00000000:0000 0A\n",                         // port beyond 16 bits
           "   0: 0000000G:0016 00000000:0000 0A\n",                          // not hex
           "   0: 00000000000000000000000000000000:0016 00000000:0000 0A\n",  // v6 in a v4 table
       }) {
    auto parsed = ParseSocketTable(std::string(kHeader) + std::string(line), SOCK_STREAM, false);
    EXPECT_FALSE(parsed.has_value()) << line;
  }
  // A table with nothing but its header is a success with no sockets, not an error.
  EXPECT_TRUE(ParseSocketTable(kHeader, SOCK_STREAM, false).value().empty());
}

TEST(SocketTableTest, ListingReadsTheFourTablesBelowTheRootAndSkipsMissingOnes) {
  base::testing::TempDir tmp;
  // Builds a table of one socket; the remote side stays at zero.
  auto table = [](std::string_view local, std::string_view state) {
    return fmt::format("{}   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 0 0 1 1 0\n",
                       kHeader, local, state);
  };
  // Ports 0050 and 01BB are 80 and 443. The tcp6 and udp6 files are left out on purpose, to be
  // skipped.
  tmp.WriteFile("proc/thread-self/net/tcp", table("00000000:0050", "0A"));
  tmp.WriteFile("proc/thread-self/net/udp", table("00000000:01BB", "07"));
  base::ScopedFsRoot root(tmp.Path());
  auto sockets = ListSockets();
  ASSERT_TRUE(sockets.has_value()) << sockets.error().Message();
  ASSERT_EQ(sockets->size(), 2u);
  // The order is fixed by the listing, which reads tcp before udp.
  EXPECT_EQ((*sockets)[0], (Socket{SOCK_STREAM, "0.0.0.0", 80, "0.0.0.0", 0, "LISTEN"}));
  EXPECT_EQ((*sockets)[1], (Socket{SOCK_DGRAM, "0.0.0.0", 443, "0.0.0.0", 0, "CLOSE"}));

  // "0:" and "garbage" are two words where four are needed. The good tcp and udp tables must not
  // hide this error.
  tmp.WriteFile("proc/thread-self/net/tcp6", std::string(kHeader) + "   0: garbage\n");
  auto bad = ListSockets();
  ASSERT_FALSE(bad.has_value());
  // The parser's own message has just a line number; the path that ListSockets adds tells which
  // table failed.
  EXPECT_NE(bad.error().Message().find("tcp6"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace zerla::system
