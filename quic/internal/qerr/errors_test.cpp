#include "quic/internal/qerr/errors.h"

#include <gtest/gtest.h>

namespace quic::qerr {
namespace {

using protocol::kVersion1;
using protocol::kVersion2;
using protocol::kVersionDraft29;

TEST(ErrorCodeTest, Text) {
  struct Case {
    uint64_t code;
    const char* want;
  };
  const Case cases[] = {
      {0x0, "NO_ERROR"},
      {0xa, "PROTOCOL_VIOLATION"},
      {0xc, "APPLICATION_ERROR"},
      {0x10, "NO_VIABLE_PATH"},
      {0x100, "CRYPTO_ERROR 0x100"},
      {0x12a, "CRYPTO_ERROR 0x12a"},
      {0x1ff, "CRYPTO_ERROR 0x1ff"},
      {0x11, "unknown error code: 0x11"},
      {0x10011, "unknown error code: 0x11"},  // only the low 16 bits are printed
      {0x200, "unknown error code: 0x200"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<TransportErrorCode>(c.code)), c.want);
  }
  EXPECT_TRUE(IsCryptoError(static_cast<TransportErrorCode>(0x100)));
  EXPECT_FALSE(IsCryptoError(static_cast<TransportErrorCode>(0x200)));
  EXPECT_FALSE(IsCryptoError(TransportErrorCode::kProtocolViolation));
  EXPECT_EQ(Message(TransportErrorCode::kProtocolViolation), "");
  EXPECT_EQ(Message(static_cast<TransportErrorCode>(0x100 + 42)), "tls: certificate is bad");
  EXPECT_EQ(Message(static_cast<TransportErrorCode>(0x1ff)), "tls: alert(255)");
}

TEST(ErrorsTest, TransportErrorText) {
  struct Case {
    const char* name;
    TransportError err;
    const char* want;
  };
  const Case cases[] = {
      {"frame type and message",
       {.FrameType = 0x8,
        .ErrorCode = TransportErrorCode::kFrameEncodingError,
        .ErrorMessage = "x"},
       "FRAME_ENCODING_ERROR (local) (frame type: 0x8): x"},
      {"nothing to add", {.Remote = true}, "NO_ERROR (remote)"},
      {"crypto error falls back to the alert text",
       {.ErrorCode = static_cast<TransportErrorCode>(0x12a)},
       "CRYPTO_ERROR 0x12a (local): tls: certificate is bad"},
      {"cause text before the alert text",
       NewLocalCryptoError(42, base::Error("tls: bad cert chain")),
       "CRYPTO_ERROR 0x12a (local): tls: bad cert chain"},
      {"own message before the cause",
       {.ErrorCode = TransportErrorCode::kInternalError,
        .ErrorMessage = "boom",
        .Cause = base::Error("ignored")},
       "INTERNAL_ERROR (local): boom"},
      {"empty cause text is skipped",
       {.ErrorCode = TransportErrorCode::kInternalError, .Cause = base::Error("")},
       "INTERNAL_ERROR (local)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Error(), c.want);
    EXPECT_EQ(ToError(c.err).Message(), c.want);
  }
}

TEST(ErrorsTest, OtherTexts) {
  EXPECT_EQ(ApplicationError({.Remote = true, .ErrorCode = 0x2a}).Error(),
            "Application error 0x2a (remote)");
  EXPECT_EQ(ApplicationError({.ErrorCode = 0x2a, .ErrorMessage = "bye"}).Error(),
            "Application error 0x2a (local): bye");
  EXPECT_EQ(ToError(IdleTimeoutError{}).Message(), "timeout: no recent network activity");
  EXPECT_EQ(ToError(HandshakeTimeoutError{}).Message(),
            "timeout: handshake did not complete in time");
  EXPECT_EQ(ToError(StatelessResetError{}).Message(), "received a stateless reset");
  EXPECT_EQ(VersionNegotiationError({.Ours = {kVersion1, kVersion2}, .Theirs = {kVersionDraft29}})
                .Error(),
            "no compatible QUIC version found (we support [v1 v2], server offered [draft-29])");
}

TEST(ErrorsTest, EveryKindIsAClosedConnection) {
  const base::Error errors[] = {
      ToError(TransportError{}),      ToError(ApplicationError{}),
      ToError(IdleTimeoutError{}),    ToError(HandshakeTimeoutError{}),
      ToError(StatelessResetError{}), ToError(VersionNegotiationError{}),
  };
  for (const base::Error& err : errors) {
    SCOPED_TRACE(err.Message());
    EXPECT_TRUE(err.Is(ErrNetClosed()));
    EXPECT_TRUE(base::Wrap(err, "read").Is(ErrNetClosed()));
  }
}

TEST(ErrorsTest, TimeoutAndTemporary) {
  EXPECT_TRUE(ToError(IdleTimeoutError{}).IsTimeout());
  EXPECT_FALSE(ToError(IdleTimeoutError{}).IsTemporary());
  EXPECT_TRUE(ToError(HandshakeTimeoutError{}).IsTimeout());
  EXPECT_FALSE(ToError(StatelessResetError{}).IsTimeout());
  EXPECT_TRUE(ToError(StatelessResetError{}).IsTemporary());
  EXPECT_FALSE(ToError(TransportError{}).IsTimeout());
  EXPECT_FALSE(ToError(ApplicationError{}).IsTemporary());
}

TEST(ErrorsTest, MatchingThroughTheChain) {
  const TransportError violation{.ErrorCode = TransportErrorCode::kProtocolViolation,
                                 .ErrorMessage = "one"};
  base::Error err = base::Wrap(base::Wrap(ToError(violation), "handle packet"), "conn");

  TransportError same = violation;
  same.ErrorMessage = "another text";
  EXPECT_TRUE(Is(err, same));
  TransportError remote = violation;
  remote.Remote = true;
  EXPECT_FALSE(Is(err, remote));
  TransportError with_frame = violation;
  with_frame.FrameType = 0x1;
  EXPECT_FALSE(Is(err, with_frame));
  EXPECT_FALSE(Is(err, ApplicationError{}));
  EXPECT_FALSE(Is(err, IdleTimeoutError{}));

  EXPECT_TRUE(Is(ToError(ApplicationError{.ErrorCode = 7, .ErrorMessage = "a"}),
                 ApplicationError{.ErrorCode = 7}));
  EXPECT_FALSE(Is(ToError(ApplicationError{.ErrorCode = 7}),
                  ApplicationError{.Remote = true, .ErrorCode = 7}));
  EXPECT_TRUE(Is(base::Wrap(ToError(IdleTimeoutError{}), "x"), IdleTimeoutError{}));
  EXPECT_FALSE(Is(ToError(IdleTimeoutError{}), HandshakeTimeoutError{}));
}

TEST(ErrorsTest, CryptoErrorKeepsItsCause) {
  const base::Error alert("tls: handshake failed");
  base::Error err = ToError(NewLocalCryptoError(40, alert));
  EXPECT_TRUE(err.Is(alert));
  EXPECT_TRUE(err.Is(ErrNetClosed()));
  const auto* te = err.As<TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(static_cast<uint64_t>(te->ErrorCode), 0x128u);
  EXPECT_FALSE(te->Remote);
}

}  // namespace
}  // namespace quic::qerr
