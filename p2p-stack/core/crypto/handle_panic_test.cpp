/*
 * Tests that Guarded turns whatever is thrown into an error naming the operation, and leaves a
 * normal result alone. Standard error is captured around the throwing calls, which keeps the
 * reports out of the test output and lets the first case examine one.
 */
#include "p2p-stack/core/crypto/handle_panic.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace p2p::crypto {
namespace {

using ::testing::StartsWith;

TEST(HandlePanicTest, UnexpectedFailureBecomesTheOperationsError) {
  ::testing::internal::CaptureStderr();
  auto result =
      Guarded("RSA signing", []() -> base::Result<int> { throw std::runtime_error("boom"); });
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "panic in RSA signing: boom");
  EXPECT_THAT(written, StartsWith("caught panic: boom\n"));
  // With an empty trace the report would be exactly this long, 20 characters, so anything longer
  // shows that something was printed in its place.
  EXPECT_GT(written.size(), std::string("caught panic: boom\n\n").size()) << "no stack trace";

  // A verification under the guard reports its failure as an error, which callers read as false.
  ::testing::internal::CaptureStderr();
  auto verified = Guarded("ECDSA signature verification",
                          []() -> base::Result<bool> { throw UnexpectedFailure("bad curve"); });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(verified.error().Message(), "panic in ECDSA signature verification: bad curve");
  EXPECT_FALSE(verified.value_or(false));

  ::testing::internal::CaptureStderr();
  // An int has no what(), so this takes the catch-all branch in Describe.
  auto odd = Guarded("op", []() -> base::Result<int> { throw 42; });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(odd.error().Message(), "panic in op: unknown exception");
}

TEST(HandlePanicTest, NothingCaughtChangesNothing) {
  std::optional<base::Error> err;
  // A null exception_ptr means nothing was caught, and err must stay empty.
  HandlePanic(nullptr, err, "op");
  EXPECT_FALSE(err.has_value());
  auto fine = Guarded("op", []() -> base::Result<int> { return 7; });
  EXPECT_EQ(*fine, 7);
}

}  // namespace
}  // namespace p2p::crypto
