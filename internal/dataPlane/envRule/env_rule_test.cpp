#include "internal/dataPlane/envRule/env_rule.h"

#include <gtest/gtest.h>

namespace zerla::envRule {
namespace {

TEST(NormalizeActionTest, TrimsLowersAndJoinsWords) {
  EXPECT_EQ(normalizeAction("Bypass Tunnel"), "bypass_tunnel");
  EXPECT_EQ(normalizeAction(" \tBYPASS_TUNNEL \n"), "bypass_tunnel");
  // Every inner blank counts: two words apart by two blanks are not the one action.
  EXPECT_EQ(normalizeAction("bypass  tunnel"), "bypass__tunnel");
  EXPECT_EQ(normalizeAction(""), "");
}

}  // namespace
}  // namespace zerla::envRule
