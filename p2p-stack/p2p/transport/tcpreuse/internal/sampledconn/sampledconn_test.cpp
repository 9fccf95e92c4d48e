/*
 * Exercises the peeking over loopback TCP pairs: one end writes, the accepted end is peeked, and
 * what the wrapper gives back is compared with what was sent. Reads and WriteTo are checked
 * separately, because each has its own path for the sample. The failure cases cover streams
 * shorter than the sample and a connection of another type.
 */
#include "p2p-stack/p2p/transport/tcpreuse/internal/sampledconn/sampledconn.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/testing/assert_ok.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/p2p/transport/tcpreuse/testing/loopback.h"

namespace p2p::tcpreuse::sampledconn {
namespace {

using tcpreuse::testing::Bytes;
using tcpreuse::testing::NewTcpPair;

// Everything a reader gets with reads of `size` bytes until the end of the stream.
std::string ReadAll(network::RawConn& conn, size_t size) {
  std::string got;
  std::vector<uint8_t> buf(size);
  while (true) {
    auto n = conn.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::kEOF)) << n.error();
      return got;
    }
    // Only the first *n bytes belong to this read; the rest of the buffer may be left from an
    // earlier one.
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

TEST(PeekBytesTest, TheSampleComesBackBeforeTheRestOfTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each sent on its own, the sender then closes
    size_t read_size;
  };
  const Case cases[] = {
      {"all in one write, read in one go", {"\x13/multistream/1.0.0\n"}, 64},
      {"one byte per write, read byte by byte", {"G", "E", "T", " /"}, 1},
      {"exactly the sample, nothing after", {"\x16\x03\x01"}, 64},
      {"reads that straddle the sample's end", {"abcdefg"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = NewTcpPair();
    ASSERT_NE(pair.accepted, nullptr);
    std::string sent;
    for (const std::string& w : c.writes) {
      // Separate writes may still arrive merged, so the case does not rely on how the bytes are
      // split on the way.
      ASSERT_OK(pair.dialled->Write(Bytes(w)));
      sent += w;
    }
    // Ends the stream while leaving the socket open; without it ReadAll would wait for more data.
    ASSERT_OK(pair.dialled->CloseWrite());

    auto peeked = PeekBytes(pair.accepted);
    ASSERT_TRUE(peeked.has_value()) << peeked.error();
    EXPECT_EQ(std::string(peeked->first.begin(), peeked->first.end()), sent.substr(0, 3));
    auto& wrapped = *peeked->second;
    // The first read gives back the sample alone, however much room it has.
    std::vector<uint8_t> first(c.read_size);
    auto n = wrapped.Read(first);
    ASSERT_TRUE(n.has_value()) << n.error();
    // For "abcdefg" with reads of 2, the first gives "ab", the next only "c", and the socket then
    // supplies "defg".
    EXPECT_EQ(*n, std::min(c.read_size, kPeekSize));
    std::string got(first.begin(), first.begin() + static_cast<ptrdiff_t>(*n));
    got += ReadAll(wrapped, c.read_size);
    EXPECT_EQ(got, sent);
  }
}

TEST(PeekBytesTest, ShortStreamsAndForeignConnectionsFail) {
  struct Case {
    const char* name;
    std::string sent;  // then the sender closes
  };
  // Both streams end before three bytes have come, one at once and one in the middle of the
  // sample.
  for (const Case& c : {Case{"nothing at all", ""}, Case{"two bytes", "\x13/"}}) {
    SCOPED_TRACE(c.name);
    auto pair = NewTcpPair();
    ASSERT_NE(pair.accepted, nullptr);
    if (!c.sent.empty()) ASSERT_OK(pair.dialled->Write(Bytes(c.sent)));
    ASSERT_OK(pair.dialled->Close());
    auto peeked = PeekBytes(pair.accepted);
    ASSERT_FALSE(peeked.has_value());
    EXPECT_TRUE(peeked.error().Is(ErrUnexpectedEOF())) << peeked.error();
  }

  // These connections lack the TCP operations, so PeekBytes refuses them before it reads anything
  // and the test needs no data.
  auto [a, b] = network::testing::SocketConnPair();
  auto foreign = PeekBytes(a);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "passed conn is not a TCPConn");
}

TEST(WrappedSampledConnTest, WriteToSendsTheUnreadPartOfTheSampleFirst) {
  // Leaves 3, 2 and 0 sample bytes for WriteTo to send; with 0 it goes straight to the socket's
  // own copy.
  for (size_t already_read : {size_t{0}, size_t{1}, kPeekSize}) {
    SCOPED_TRACE(already_read);
    auto pair = NewTcpPair();
    ASSERT_NE(pair.accepted, nullptr);
    const std::string sent = "HEAD / HTTP/1.1\r\n\r\n";
    ASSERT_OK(pair.dialled->Write(Bytes(sent)));
    ASSERT_OK(pair.dialled->CloseWrite());
    auto peeked = PeekBytes(pair.accepted);
    ASSERT_TRUE(peeked.has_value()) << peeked.error();
    auto& wrapped = *peeked->second;
    std::vector<uint8_t> head(already_read);
    // ReadFull moves the wrapper's count forward, so WriteTo must continue from there and not
    // repeat these bytes.
    if (already_read > 0) ASSERT_OK(base::ReadFull(wrapped, head));

    auto [into, out] = network::testing::SocketConnPair();
    auto copied = wrapped.WriteTo(*into);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    // The total covers the sample bytes as well as the socket's: of 19 bytes with 1 already read,
    // 2 come from the sample and 16 from the socket, so 18.
    EXPECT_EQ(*copied, static_cast<int64_t>(sent.size() - already_read));
    // Gives `out` an end of stream, which ReadAll needs in order to return.
    ASSERT_OK(into->Close());
    EXPECT_EQ(std::string(head.begin(), head.end()) + ReadAll(*out, 64), sent);
  }
}

}  // namespace
}  // namespace p2p::tcpreuse::sampledconn
