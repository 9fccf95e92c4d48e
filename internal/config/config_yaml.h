#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "model/configModel/config.h"

namespace zerla::config {

// The YAML form of the configuration file and of its run-time copy:
//   agent: {provision_key, host_name}, mgmt: {http_port, https_port},
//   tunnels: {controlplane_port, dataplane_port}
// Every value is written quoted, so a text comes back as it was written. Unknown keys are
// ignored when reading; missing keys read as "". A port that configModel::CheckPorts refuses is
// an error both ways.
base::Result<std::string> EncodeConfig(const configModel::Config& config);
base::Result<configModel::Config> DecodeConfig(std::string_view text);

}  // namespace zerla::config
