/*
 * Puts a socket into path MTU probe mode by trying the IPv4 and IPv6 options independently, as an
 * IPv4 socket rejects the IPv6 one.
 */
#include "quic/sys_conn_df.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace quic {

base::Result<bool> setDF(int fd, const utils::Logger& logger) {
  const int probe = IP_PMTUDISC_PROBE;
  // In probe mode Linux sets DF but ignores its own path MTU estimate.
  const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe)) == 0;
  const int probe6 = IPV6_PMTUDISC_PROBE;
  const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6)) == 0;
  if (v4 && v6) {
    logger.Debugf("Setting DF for IPv4 and IPv6.");
  } else if (v4) {
    logger.Debugf("Setting DF for IPv4.");
  } else if (v6) {
    logger.Debugf("Setting DF for IPv6.");
  } else {
    return std::unexpected(base::Error("setting DF failed for both IPv4 and IPv6"));
  }
  return true;
}

}  // namespace quic
