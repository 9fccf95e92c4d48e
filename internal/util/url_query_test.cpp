/*
 * Checks EncodeQuery's exact output, and QueryEscape through it.
 */
#include "internal/util/url_query.h"

#include <gtest/gtest.h>

namespace zerla::util {
namespace {

TEST(URLQueryTest, SortsByKeyAndEscapes) {
  EXPECT_EQ(EncodeQuery({{"vpnIP", "100.64.0.5"}, {"model", "ZerlaAgent"}}),
            "model=ZerlaAgent&vpnIP=100.64.0.5");
  // "k~" sorts before "q"; the input's own "&" and "=" get escaped.
  EXPECT_EQ(EncodeQuery({{"q", "a b&c=d/é"}, {"k~", "-_.~"}}), "k~=-_.~&q=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace zerla::util
