/*
 * Tests the stream adapter and its error translation against a scripted fake QUIC stream. The
 * translation is checked on its own with a table of codes, then through Read and Write. The fake
 * logs the calls it gets, which lets the tests compare both the calls and their order.
 */
#include "p2p-stack/p2p/transport/quic/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/transport/quic/stream_error.h"
#include "p2p-stack/p2p/transport/quic/testing/fake_quic_conn.h"
#include "quic/errors.h"
#include "quic/stream_errors.h"

namespace p2p::quic {
namespace {

using ::testing::ElementsAre;
using testing::FakeQUICStream;

// The smallest code that does not fit in 32 bits.
constexpr uint64_t k2To32 = uint64_t{1} << 32;

base::Error QUICStreamError(uint64_t code, bool remote) {
  return ::quic::ToError(::quic::StreamError{.StreamID = {}, .ErrorCode = code, .Remote = remote});
}

base::Error QUICAppError(uint64_t code, bool remote) {
  return ::quic::qerr::ToError(::quic::qerr::ApplicationError{.Remote = remote, .ErrorCode = code});
}

TEST(QUICParseStreamErrorTest, MapsStreamAndConnectionCodes) {
  // At most one of stream and conn is set, naming the network error expected for the input.
  struct Case {
    const char* name;
    base::Error in;
    std::optional<network::StreamError> stream;
    std::optional<network::ConnError> conn;
  };
  // The rows sit on both sides of the 32-bit limit: 2^32 - 1 passes through as 0xffffffff, while
  // 2^32 becomes 0x1009 for a stream and 0x1008 for a connection.
  const Case cases[] = {
      {"remote stream reset", QUICStreamError(7, true), network::StreamError{7, true}, {}},
      {"local stream reset", QUICStreamError(0, false), network::StreamError{0, false}, {}},
      {"stream code too large",
       QUICStreamError(k2To32, true),
       network::StreamError{0x1009, true},
       {}},
      {"largest 32-bit stream code",
       QUICStreamError(k2To32 - 1, true),
       network::StreamError{0xffffffff, true},
       {}},
      {"remote close", QUICAppError(0x1007, true), {}, network::ConnError{true, 0x1007}},
      {"close code too large", QUICAppError(k2To32, false), {}, network::ConnError{false, 0x1008}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error out = parseStreamError(c.in);
    if (c.stream) {
      EXPECT_TRUE(network::IsStreamError(out, *c.stream)) << out.Message();
      // The QUIC error must still be found in the chain, as the translation wraps it and does not
      // replace it.
      EXPECT_NE(out.As<::quic::StreamError>(), nullptr);
    }
    if (c.conn) {
      EXPECT_TRUE(network::IsConnError(out, *c.conn)) << out.Message();
      EXPECT_NE(out.As<::quic::qerr::ApplicationError>(), nullptr);
    }
  }
}

// An idle timeout is neither a stream error nor an application close, so it must come back as the
// same error with no network type added.
TEST(QUICParseStreamErrorTest, OtherErrorsPassUnchanged) {
  const base::Error idle = ::quic::qerr::ToError(::quic::qerr::IdleTimeoutError{});
  const base::Error out = parseStreamError(idle);
  EXPECT_TRUE(out.Is(idle));
  EXPECT_EQ(out.As<network::ConnError>(), nullptr);
  EXPECT_EQ(out.As<network::StreamError>(), nullptr);
}

TEST(QUICStreamTest, ResetAndCloseCancelTheRightDirections) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(stream&)> op;
    // The expected log in order, each entry being the call's name and, for cancels, its code.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"Reset", [](stream& s) { return s.Reset(); }, {"CancelRead 0", "CancelWrite 0"}},
      {"ResetWithError",
       [](stream& s) { return s.ResetWithError(7); },
       {"CancelRead 7", "CancelWrite 7"}},
      {"Close", [](stream& s) { return s.Close(); }, {"CancelRead 0", "Close"}},
      {"CloseRead", [](stream& s) { return s.CloseRead(); }, {"CancelRead 0"}},
      {"CloseWrite", [](stream& s) { return s.CloseWrite(); }, {"Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps one operation's calls out of the next one's log.
    auto qs = std::make_shared<FakeQUICStream>();
    stream s(qs);
    EXPECT_TRUE(c.op(s).has_value());
    // Whole logs are compared, so an extra call fails too, such as CloseRead touching the write
    // side.
    EXPECT_EQ(qs->calls().log, c.calls);
  }
}

TEST(QUICStreamTest, ReadGivesTheBytesBeforeTheMappedError) {
  auto qs = std::make_shared<FakeQUICStream>();
  // The three bytes and the reset arrive in one QUIC read; the adapter must return 3 first and the
  // error on the next call.
  qs->ScriptRead({1, 2, 3}, QUICStreamError(7, true));
  stream s(qs);
  uint8_t buf[8];
  auto first = s.Read(buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 3u);
  auto second = s.Read(buf);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(network::IsStreamError(second.error(), network::StreamError{7, true}));

  // With nothing scripted the fake reports the end of the stream, which must reach the caller as
  // plain EOF, not as a stream error.
  auto finished = std::make_shared<FakeQUICStream>();
  stream at_end(finished);
  auto eof = at_end.Read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(base::kEOF));
}

TEST(QUICStreamTest, WriteErrorsAreMappedAndDeadlinesPassThrough) {
  auto qs = std::make_shared<FakeQUICStream>();
  stream s(qs);
  const uint8_t data[5] = {};
  EXPECT_EQ(s.Write(data).value_or(0), 5u);
  // An application close during a write concerns the whole connection, so it must surface as a
  // ConnError and not a StreamError.
  qs->FailWrites(QUICAppError(0x1001, true));
  auto failed = s.Write(data);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(network::IsConnError(failed.error(), network::ConnError{true, 0x1001}));

  const base::Time t = base::Time() + std::chrono::seconds(3);
  ASSERT_TRUE(s.SetDeadline(t).has_value());
  EXPECT_EQ(qs->calls().read_deadline, t);
  // SetDeadline covers both directions, so one call has to show up in both fields.
  EXPECT_EQ(qs->calls().write_deadline, t);
  ASSERT_TRUE(s.SetWriteDeadline(std::nullopt).has_value());
  // An empty optional must pass through as well, since it clears the deadline set above.
  EXPECT_EQ(qs->calls().write_deadline, std::nullopt);
}

}  // namespace
}  // namespace p2p::quic
