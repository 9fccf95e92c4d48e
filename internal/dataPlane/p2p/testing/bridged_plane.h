#pragma once

// A data plane from a fresh store (PlaneTest) beside nodes on one bridge (BridgedNodes), for
// tests that give the plane a node inside one of the bridge's namespaces. Skipped without root.
// The plane's host, when it has one, is closed before the plane goes.

#include <memory>

#include "internal/dataPlane/forwarding/testing/plane_test.h"
#include "internal/dataPlane/p2p/testing/bridged_nodes.h"

namespace zerla::p2p::testing {

class BridgedPlaneTest : public forwarding::testing::PlaneTest {
 protected:
  explicit BridgedPlaneTest(int count) : count_(count) {}
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<BridgedNodes> lan_;

 private:
  const int count_;
};

}  // namespace zerla::p2p::testing
