// Values of the QUIC stack that its tasks use stay usable while the process ends: a run loop the
// owner has not stopped yet may still reach them after main returned.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "base/testing/after_exit.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/transport.h"

namespace quic {
namespace {

constexpr std::array<uint8_t, 18> kRetry = {0xf0, 0, 0, 0, 1, 4, 1,   2,   3,
                                            4,    4, 5, 6, 7, 8, 't', 'o', 'k'};

std::array<uint8_t, 16> RetryTag() {
  return handshake::GetRetryIntegrityTag(
      kRetry, protocol::ParseConnectionID(base::Bytes{9, 9, 9, 9, 9, 9, 9, 9}),
      protocol::kVersion1);
}

bool UseStackValues(const std::array<uint8_t, 16>& tag) {
  std::unique_ptr<wire::StreamFrame> frame = wire::GetStreamFrame();
  frame->Data.assign(100, 7);
  wire::StreamFrame::PutBack(std::move(frame));
  return RetryTag() == tag &&
         qerr::ErrNetClosed().Message() == "use of closed network connection" &&
         ErrServerClosed().Message() == "quic: server closed" &&
         handshake::ErrDecryptionFailed().Message() == "decryption failed";
}

TEST(ProcessExitTest, StackValuesOutliveStaticDestruction) {
  const std::array<uint8_t, 16> tag = RetryTag();
  EXPECT_EXIT(
      {
        base::testing::CheckAfterStaticsAreDestroyed([tag] { return UseStackValues(tag); });
        // Made now, after the check was registered: destroyed before it runs, unless never.
        if (!UseStackValues(tag)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quic
