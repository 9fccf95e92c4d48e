/*
 * Adds a bridged segment to the plane test without starting a node on it.
 */
#include "internal/dataPlane/p2p/testing/bridged_plane.h"

#include <unistd.h>

namespace zerla::p2p::testing {

void BridgedPlaneTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
  PlaneTest::SetUp();
  auto lan = BridgedNodes::Make(count_);
  ASSERT_TRUE(lan.has_value()) << lan.error();
  lan_ = std::move(*lan);
}

void BridgedPlaneTest::TearDown() {
  // TearDown also runs after a skipped SetUp, when the base SetUp has built no plane, hence the
  // null check.
  if (plane_ && plane_->Host) (void)plane_->Host->Close();
  PlaneTest::TearDown();
}

}  // namespace zerla::p2p::testing
