#pragma once

#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "model/configModel/config.h"

namespace zerla::auth::testing {

// A fresh store holding a node at 10.99.0.1/24 whose management HTTP server is on port 8080.
class PortalNodeTest : public cfg::testing::TempStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  configModel::ConfigOutput runtime_before_;
};

}  // namespace zerla::auth::testing
