/*
 * Checks that message, identity and payload of an error survive several layers of wrapping, and
 * that timeout answers are found through a chain. The last test covers the big-endian byte reader
 * and append helpers instead.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/result.h"

namespace base {
namespace {

// Has neither Timeout() nor Temporary(), so an error carrying it leaves both answers unset.
struct CodeError {
  int code;
};
struct TimeoutPayload {
  bool Timeout() const { return true; }
};

TEST(ErrorTest, WrapChainsKeepMessageIdentityAndType) {
  const Error sentinel("connection closed");
  Error typed(CodeError{0x12a}, "crypto error");
  Error level1 = Wrap(typed, "handshake");
  // The address is a plain string and adds text alone; level1 is the one argument that becomes a
  // cause.
  Error level2 = Errorf("dial {}: {}", "10.0.0.2:4242", level1);
  Error level3 = Wrap(level2, "failed to connect");

  EXPECT_EQ(level3.Message(), "failed to connect: dial 10.0.0.2:4242: handshake: crypto error");
  ASSERT_NE(level3.As<CodeError>(), nullptr);
  EXPECT_EQ(level3.As<CodeError>()->code, 0x12a);
  EXPECT_TRUE(level3.Is(typed));
  EXPECT_FALSE(level3.Is(sentinel));
  // The payload lookup needs the exact type, so the int inside CodeError does not count.
  EXPECT_FALSE(level3.IsA<int>());
  EXPECT_EQ(level3.Cause()->Message(), level2.Message());
}

TEST(ErrorTest, ErrorfWithSeveralCausesMatchesEach) {
  const Error nonce("privnet: could not read full nonce");
  // A separate error from kEOF, though the text is the same.
  const Error eof("EOF");
  Error both = Errorf("{}: {}", nonce, eof);
  EXPECT_EQ(both.Message(), "privnet: could not read full nonce: EOF");
  EXPECT_TRUE(both.Is(nonce));
  EXPECT_TRUE(both.Is(eof));
  EXPECT_EQ(both.Causes().size(), 2u);
  // A copy is the same error; a new error with the same text is not.
  Error copy = nonce;
  EXPECT_TRUE(both.Is(copy));
  EXPECT_FALSE(both.Is(Error("EOF")));
}

TEST(ErrorTest, TimeoutAndTemporaryAskTheFirstPayloadThatTells) {
  EXPECT_TRUE(Wrap(Error(TimeoutPayload{}, "i/o timeout"), "read").IsTimeout());
  EXPECT_FALSE(Wrap(Error("plain"), "read").IsTimeout());
  // EAGAIN counts as a timeout, and SysError treats its timeouts as temporary, so both answers are
  // true through the wrapper.
  Error again = Wrap(Errno(EAGAIN), "write");
  EXPECT_TRUE(again.IsTimeout());
  EXPECT_TRUE(again.IsTemporary());
  EXPECT_TRUE(IsErrno(again, EAGAIN));
  EXPECT_FALSE(Errno(ENOENT).IsTemporary());
  EXPECT_EQ(Errno(ECONNREFUSED).Message(), "connection refused");
}

TEST(ErrorTest, JoinKeepsEveryCause) {
  EXPECT_FALSE(Join({}).has_value());
  const Error a("a failed"), b("b failed");
  auto joined = Join({a, b});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Message(), "a failed\nb failed");
  EXPECT_TRUE(joined->Is(a));
  EXPECT_TRUE(joined->Is(b));
}

TEST(ByteReaderTest, ReadsBigEndianAndRefusesShortReads) {
  const Bytes in = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader r(in);
  EXPECT_EQ(*r.ReadUint16(), 0x0102);
  // Two of the five bytes are consumed by now, so a four-byte read finds three.
  auto too_long = r.ReadUint32();
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "need 4 bytes, have 3");
  EXPECT_EQ(r.Remaining(), 3u);  // a failed read consumes nothing
  EXPECT_EQ(*r.ReadUint24(), 0x030405u);
  Bytes out;
  AppendUint24(out, 0x030405);
  AppendUint64(out, 0x0102030405060708ULL);
  // Skips the three bytes that AppendUint24 wrote.
  EXPECT_EQ(LoadUint64(ByteSpan(out).subspan(3)), 0x0102030405060708ULL);
}

}  // namespace
}  // namespace base
