#pragma once

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "base/netlink/rtnetlink.h"
#include "base/netlink/rule.h"

namespace zerla::netlink::testing {

// Rules and routes of the kinds the tunnel's routing uses, for the layer's own tests.

// Priority 30: the main table without its default routes.
inline Rule SuppressDefaultRule() {
  Rule rule;
  rule.table = RT_TABLE_MAIN;
  rule.priority = 30;
  rule.suppress_prefixlen = 0;
  return rule;
}

// Priority 31: what is not marked 10000 looks up table 10000 (above 255: attribute only).
inline Rule UnmarkedToTableRule() {
  Rule rule;
  rule.flags = FIB_RULE_INVERT;
  rule.table = 10000;
  rule.priority = 31;
  rule.fwmark = 10000;
  return rule;
}

// The IPv6 blackhole ::/1 of the main table.
inline Route BlackholeRoute() {
  Route route;
  route.family = AF_INET6;
  route.table = RT_TABLE_MAIN;
  route.dst_len = 1;
  route.dst = base::Bytes(16, 0);
  route.type = RTN_BLACKHOLE;
  return route;
}

}  // namespace zerla::netlink::testing
