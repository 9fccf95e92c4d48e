/*
 * Logs firewall errors under fixed module and fn fields; the message is passed as an argument, so
 * braces in it are not read as a format.
 */
#include "internal/firewallMgmt/log.h"

#include "internal/logger/logger.h"

namespace zerla::firewallMgmt {

void LogError(std::string_view message) {
  logger::WithFields({{"module", "firewall"}, {"fn", "rule_engine"}}).Error("{}", message);
}

}  // namespace zerla::firewallMgmt
