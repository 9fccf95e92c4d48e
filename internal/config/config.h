#pragma once

// The configuration file zerla-agent.yaml in /etc/zerla-agent and the process-wide run-time
// configuration built from it (every port given as "0" replaced by a drawn free port), of which
// a copy is written to zerla-agent.yaml in /tmp/run/zerla-agent. Every operation that changes
// the file lives here; writers of the file are serialised with each other.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/configModel/config.h"

namespace zerla::config {

inline constexpr std::string_view kConfigFileName = "zerla-agent.yaml";

// What this package needs from the network helpers and the base packet-filter chain, installed
// by the daemon at start. An unset port source fails every draw; unset chain operations do
// nothing.
struct SystemHooks {
  // A free TCP port whose decimal text is none of `avoid`.
  std::function<base::Result<int>(const std::vector<std::string>& avoid)> verify_random_port;
  std::function<base::Result<void>()> remove_rules_from_tables;
  std::function<base::Result<void>(const configModel::ConfigOutput& runtime)> add_rules_to_tables;
};
void SetSystemHooks(SystemHooks hooks);

// Empty provision key, the system's host name (or "unknown-host"), all four ports "0",
// status true.
configModel::ConfigOutput DefaultConfig();

// A value and, beside it, the error of reading it: a failed load still yields the defaults.
struct LoadedConfig {
  configModel::ConfigOutput config;
  std::optional<base::Error> error;
};

// Reads the configuration file: `auto [cfg, err] = LoadConfig();`. A missing file is written
// with the defaults (SaveConfig, whose error is ignored) and the defaults come back without
// error. Read and parse failures return the defaults with "failed to read config file: %w" /
// "failed to unmarshal config: %w" and leave the file alone. Keys missing from the file read
// as empty texts.
[[nodiscard]] LoadedConfig LoadConfig();

// Writes the file ("failed to marshal config: %w", also for a port text that
// configModel::CheckPorts refuses; "failed to write file: %w"), then reloads it, rebuilds the
// run-time configuration and reinstalls the base chain. After the file is written, a failed
// port draw (that port stays "0" and gets no rule; the chain is reinstalled all the same) and a
// failed chain installation are returned, joined; the file stays written.
base::Result<void> SaveConfig(const configModel::Config& config);

// Store a new host name / provision key in the file and in the run-time configuration, keeping
// the run-time ports ("failed to create config directory: %w", then SaveConfig's two messages).
base::Result<void> Rename(const std::string& host_name);
base::Result<void> SetProvisionKey(const std::string& key);

// Rebuilds the run-time configuration from `config`: visiting the control-plane, data-plane,
// HTTP and HTTPS ports in that order, each port that is exactly "0" gets a drawn port avoiding
// the other three as they stand at that moment. Then writes the run-time copy (its failure is
// not reported). A failed draw leaves "0" in place and is returned.
base::Result<void> UpdateZerlaAgentCfg(const configModel::ConfigOutput& config);

// Draws new ports only for the ports that are "0" in `config` (each avoiding the other three
// texts of `config`) and stores just those in the run-time configuration; then writes the
// run-time copy. A failed draw stores "0", as the draw reports, and is returned.
base::Result<void> UpdateZerlaAgentPortCfg(const configModel::ConfigOutput& config);

// A consistent snapshot of the run-time configuration (all texts empty before the first
// update). Thread-safe.
configModel::ConfigOutput RuntimeConfig();

}  // namespace zerla::config
