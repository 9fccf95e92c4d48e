/*
 * Checks the exact text of both error records and that wrapped causes can still be found from the
 * outside.
 */
#include "p2p-stack/p2p/net/swarm/dial_error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace p2p::swarm {
namespace {

TEST(DialErrorTest, TextsAndUnwrapping) {
  const auto addr = *multiaddr::Multiaddr::Parse("/ip4/1.2.3.4/tcp/1");
  TransportError te{addr, base::Error("refused")};
  EXPECT_EQ(te.ToError().Message(), "failed to dial /ip4/1.2.3.4/tcp/1: refused");
  EXPECT_EQ(te.ToError().As<TransportError>()->Address, addr);

  DialError de{.Peer = peer::ID::FromBytes(base::Bytes{1}),
               .DialErrors = {},
               .Cause = base::kDeadlineExceeded,
               .Skipped = 0};
  // This cause itself wraps ErrNoTransport, which gives the checks below a nested chain to search.
  de.recordErr(addr, ErrQUICDraft29);
  const base::Error err = de.ToError();
  EXPECT_EQ(err.Message(), fmt::format("failed to dial {}: {}\n  * [/ip4/1.2.3.4/tcp/1] QUIC "
                                       "draft-29 has been removed, QUIC (RFC 9000) is accessible "
                                       "with /quic-v1",
                                       de.Peer, base::kDeadlineExceeded.Message()));
  EXPECT_TRUE(err.Is(base::kDeadlineExceeded));
  // Found through three levels: the listed TransportError, its cause ErrQUICDraft29, and the cause
  // of that.
  EXPECT_TRUE(err.Is(ErrNoTransport));
  EXPECT_TRUE(err.IsTimeout());
  // Without a Cause there is nothing that could report a time-out.
  EXPECT_FALSE(DialError{}.ToError().IsTimeout());
}

}  // namespace
}  // namespace p2p::swarm
