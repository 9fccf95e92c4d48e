/*
 * Pins down the text of HTTP/3 codes, what counts as the same Error, and how QUIC errors are
 * replaced. The replacement cases go in through maybeReplaceError and read the outcome back with
 * As<Error>, so they also cover the text ToError stores.
 */
#include "quic/http3/error_codes.h"

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"
#include "quic/stream_errors.h"

namespace quic::http3 {
namespace {

TEST(Http3ErrCodeTest, NamesAndUnnamedCodes) {
  EXPECT_EQ(String(ErrCode::kDatagramError), "H3_DATAGRAM_ERROR");
  EXPECT_EQ(String(ErrCode::kRequestCanceled), "H3_REQUEST_CANCELLED");
  EXPECT_EQ(String(ErrCode::kVersionFallback), "H3_VERSION_FALLBACK");
  // The name keeps the low 16 bits only; the error text shows the whole code.
  EXPECT_EQ(String(static_cast<ErrCode>(0x10021)), "unknown error code: 0x21");
  // Remote is left at false here, which is why the local mark appears.
  EXPECT_EQ((Error{.ErrorCode = static_cast<ErrCode>(0x10021), .ErrorMessage = "x"}).Message(),
            "H3 error (0x10021) (local): x");
  EXPECT_EQ((Error{.Remote = true, .ErrorCode = ErrCode::kFrameError}).Message(), "H3_FRAME_ERROR");
  EXPECT_FALSE((Error{.Remote = true, .ErrorCode = ErrCode::kNoError})
                   .Is(Error{.Remote = false, .ErrorCode = ErrCode::kNoError}));
  // The messages differ and the errors still match, since Is looks at code and side.
  EXPECT_TRUE((Error{.ErrorCode = ErrCode::kNoError, .ErrorMessage = "a"})
                  .Is(Error{.ErrorCode = ErrCode::kNoError, .ErrorMessage = "b"}));
}

TEST(Http3MaybeReplaceErrorTest, QUICErrorsBecomeHTTP3Errors) {
  EXPECT_FALSE(maybeReplaceError(std::nullopt).has_value());

  // The wrapper puts the stream error one level down. 0x10c is the value of kRequestCanceled, and
  // the wrapper's "read" is gone from the final text.
  auto stream = maybeReplaceError(base::Wrap(
      ToError(StreamError{.StreamID = {4}, .ErrorCode = 0x10c, .Remote = true}), "read"));
  ASSERT_TRUE(stream && stream->As<Error>());
  EXPECT_EQ(stream->As<Error>()->ErrorCode, ErrCode::kRequestCanceled);
  EXPECT_TRUE(stream->As<Error>()->Remote);
  EXPECT_EQ(stream->Message(), "H3_REQUEST_CANCELLED");

  auto app = maybeReplaceError(qerr::ToError(
      qerr::ApplicationError{.Remote = false, .ErrorCode = 0x100, .ErrorMessage = "bye"}));
  ASSERT_TRUE(app && app->As<Error>());
  EXPECT_EQ(app->Message(), "H3_NO_ERROR (local): bye");

  // Neither QUIC error type is in this chain, so the same error must come back.
  const base::Error other("something else");
  auto kept = maybeReplaceError(other);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Is(other));
}

}  // namespace
}  // namespace quic::http3
