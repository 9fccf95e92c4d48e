/*
 * Runs the shared data-plane contract against RealDataPlaneOperations inside the lifecycle
 * fixture's bench. The portal hooks are replaced with stubs for each test and reset afterwards.
 */
#include <gtest/gtest.h>

#include "api/features/real_data_plane_operations.h"
#include "api/features/testing/data_plane_contract.h"
#include "internal/dataPlane/dataPlane/node_management.h"
#include "internal/dataPlane/dataPlane/testing/lifecycle_fixture.h"

namespace zerla::features {
namespace {

class DataPlaneOperationsNetnsTest : public dataPlane::testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The host's portal is not the subject here.
    dataPlane::SetNodePortal({.IpsetReady = [] { return true; },
                              .Enable = [](uint64_t) -> base::Result<void> { return {}; },
                              .Disable = []() -> base::Result<void> { return {}; }});
  }
  void TearDown() override {
    // The hooks outlive the test object, so the stubs are taken out before the fixture is torn
    // down.
    dataPlane::SetNodePortal({});
    LifecycleFixture::TearDown();
  }
};

TEST_F(DataPlaneOperationsNetnsTest, RealPlaneKeepsTheDataPlaneContract) {
  Ports("41910");
  InBench([] {
    RealDataPlaneOperations real;
    testing::RunDataPlaneContract(real);
  });
}

}  // namespace
}  // namespace zerla::features
