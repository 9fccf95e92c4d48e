/*
 * Keeps the agent's configuration in a file and in a process-wide run-time copy, where ports given
 * as "0" are replaced by drawn ones. Saving writes the file, reads it back, rebuilds the run-time
 * copy and then refreshes the rules through the installed hooks. Replacing a single field also
 * writes the file before the run-time copy, but leaves the rules alone. Where the locks nest,
 * file_mu comes before update_mu, while hooks_mu and runtime_mu are held just long enough to copy
 * or assign.
 */
#include "internal/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "base/sync.h"
#include "internal/config/atomic_file.h"
#include "internal/config/config_yaml.h"
#include "internal/config/paths.h"
#include "internal/util/path.h"

namespace zerla::config {
namespace {

using configModel::Config;
using configModel::ConfigOutput;

// file_mu is recursive because LoadConfig and SaveConfig call each other while holding it, and
// ReplaceField calls LoadConfig under it.
struct State {
  base::Mutex hooks_mu;
  SystemHooks hooks;
  // Serialises the writers of the configuration file (read-modify-write in Rename).
  std::recursive_mutex file_mu;
  // The RuntimeConfig mutex: held by the two update operations for their whole run.
  base::Mutex update_mu;
  // Guards `runtime` itself, so readers get a consistent copy without waiting for a draw.
  std::shared_mutex runtime_mu;
  ConfigOutput runtime;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
State& S() {
  static State state;
  return state;
}

// Returns a copy, so hooks run without hooks_mu held; an operation already under way keeps the set
// it copied even if SetSystemHooks replaces it.
SystemHooks Hooks() {
  std::lock_guard lock(S().hooks_mu);
  return S().hooks;
}

std::filesystem::path ConfigFile() { return ConfigDir() / kConfigFileName; }
std::filesystem::path RuntimeCopy() { return RunDir() / kConfigFileName; }

// The four ports in drawing order, with the names used in messages.
struct PortField {
  const char* name;
  // A pointer to member lets one loop read and write the same port in whichever ConfigOutput it is
  // given.
  std::string ConfigOutput::*field;
};
constexpr PortField kPorts[] = {
    {"control-plane tunnel", &ConfigOutput::ControlPlaneTunPort},
    {"data-plane tunnel", &ConfigOutput::DataPlaneTunPort},
    {"management HTTP", &ConfigOutput::MgmtPortHttp},
    {"management HTTPS", &ConfigOutput::MgmtPortHttps},
};

// The values a draw for port `skip` must avoid: with skip 1, those of ports 0, 2 and 3. Ports not
// drawn yet appear as "0".
std::vector<std::string> OtherPorts(const ConfigOutput& c, size_t skip) {
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(kPorts); ++i) {
    if (i != skip) out.push_back(c.*kPorts[i].field);
  }
  return out;
}

// An unset hook becomes an ordinary error here instead of a call on an empty function.
base::Result<int> DrawPort(const SystemHooks& hooks, const std::vector<std::string>& avoid) {
  if (!hooks.verify_random_port) return std::unexpected(base::Error("no random port source"));
  return hooks.verify_random_port(avoid);
}

ConfigOutput Snapshot() {
  std::shared_lock lock(S().runtime_mu);
  return S().runtime;
}

void Store(ConfigOutput value) {
  std::unique_lock lock(S().runtime_mu);
  S().runtime = std::move(value);
}

// Nothing reads the run-time copy back, so its failures are not reported.
void WriteRuntimeCopy(const ConfigOutput& runtime) {
  auto text = EncodeConfig(configModel::ToConfig(runtime));
  if (text) (void)WriteFileAtomic(RuntimeCopy(), *text, 0644);
}

// UpdateZerlaAgentCfg with update_mu held.
base::Result<void> RebuildLocked(const ConfigOutput& config) {
  SystemHooks hooks = Hooks();
  ConfigOutput work = config;
  std::optional<base::Error> failure;
  for (size_t i = 0; i < std::size(kPorts); ++i) {
    // A reference into `work`, so each drawn port is at once among those the next draw avoids: if
    // the first port becomes "40001", the second is drawn with "40001" in its list.
    std::string& port = work.*kPorts[i].field;
    if (port != "0") continue;
    auto drawn = DrawPort(hooks, OtherPorts(work, i));
    if (!drawn) {
      // Only the first failure is reported, but the remaining ports are still tried; the failed
      // one stays "0".
      if (!failure) {
        failure =
            base::Errorf("failed to draw a random {} port: {}", kPorts[i].name, drawn.error());
      }
      continue;
    }
    port = fmt::to_string(*drawn);
  }
  // Stored even after a failed draw, so the ports that were drawn and the other fields take effect
  // although the caller gets an error.
  Store(work);
  WriteRuntimeCopy(work);
  if (failure) return std::unexpected(*failure);
  return {};
}

base::Result<void> WriteConfigFile(const Config& config) {
  auto text = EncodeConfig(config);
  if (!text) return std::unexpected(base::Errorf("failed to marshal config: {}", text.error()));
  if (auto written = WriteFileAtomic(ConfigFile(), *text, 0644); !written) {
    return std::unexpected(base::Errorf("failed to write file: {}", written.error()));
  }
  return {};
}

// Rename and SetProvisionKey: one field replaced in the file and in the run-time configuration.
base::Result<void> ReplaceField(std::string ConfigOutput::*out_field,
                                std::string configModel::AgentSection::*file_field,
                                const std::string& value) {
  // Held from the read to the write, so two concurrent replacements cannot each write back the
  // other's old value.
  std::lock_guard file_lock(S().file_mu);
  if (auto made = util::EnsureDirExists(ConfigFile().string()); !made) {
    return std::unexpected(base::Errorf("failed to create config directory: {}", made.error()));
  }
  Config config = configModel::ToConfig(LoadConfig().config);
  config.Agent.*file_field = value;
  if (auto written = WriteConfigFile(config); !written) return written;

  // Covers both the snapshot and the rebuild; otherwise an update landing between them would be
  // overwritten with older values.
  std::lock_guard update_lock(S().update_mu);
  // Starts from the run-time values rather than the file's, so ports already drawn are kept: "0"
  // in the file and "40001" here stays "40001".
  ConfigOutput runtime = Snapshot();
  runtime.*out_field = value;
  runtime.Status = false;
  // Only a run-time port still "0" is drawn here; a failure there is not this call's concern.
  (void)RebuildLocked(runtime);
  return {};
}

}  // namespace

void SetSystemHooks(SystemHooks hooks) {
  std::lock_guard lock(S().hooks_mu);
  S().hooks = std::move(hooks);
}

ConfigOutput DefaultConfig() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string host_name = "unknown-host";
  // The buffer is zeroed and its last byte is withheld from gethostname, so a truncated name is
  // still terminated. A failed call or an empty name keeps "unknown-host".
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') host_name = host;
  return ConfigOutput{.ProvisionKey = "",
                      .HostName = host_name,
                      .MgmtPortHttp = "0",
                      .MgmtPortHttps = "0",
                      .ControlPlaneTunPort = "0",
                      .DataPlaneTunPort = "0",
                      .Status = true};
}

// Gives a usable configuration in every case: the defaults stand in when the file is missing,
// unreadable or malformed, and the last two also return an error.
LoadedConfig LoadConfig() {
  std::lock_guard lock(S().file_mu);
  ConfigOutput defaults = DefaultConfig();
  auto text = ReadFile(ConfigFile());
  if (!text) {
    // SaveConfig calls back into LoadConfig only after its write succeeded, so the nested call
    // finds the file and the recursion ends. The defaults returned here still have "0" ports; the
    // drawn ones are in the run-time copy.
    if (base::IsErrno(text.error(), ENOENT)) {
      (void)SaveConfig(configModel::ToConfig(defaults));
      return {defaults, std::nullopt};
    }
    return {defaults, base::Errorf("failed to read config file: {}", text.error())};
  }
  auto config = DecodeConfig(*text);
  if (!config) return {defaults, base::Errorf("failed to unmarshal config: {}", config.error())};
  return {configModel::ToConfigOutput(*config, true), std::nullopt};
}

// A failed write returns before the run-time copy or the rules are touched. Later failures are
// collected and returned joined, without undoing the write.
base::Result<void> SaveConfig(const Config& config) {
  std::lock_guard lock(S().file_mu);
  if (auto written = WriteConfigFile(config); !written) return written;
  ConfigOutput loaded = LoadConfig().config;
  std::vector<base::Error> failures;
  // A failed draw leaves that port "0", which the base chain opens nothing for; the chain is
  // still refreshed, or the ports that did change would keep their old rules.
  if (auto rebuilt = UpdateZerlaAgentCfg(loaded); !rebuilt) failures.push_back(rebuilt.error());
  SystemHooks hooks = Hooks();
  // The old rules go before the new ones are added, and a failed removal does not stop the adding.
  if (hooks.remove_rules_from_tables) (void)hooks.remove_rules_from_tables();
  if (hooks.add_rules_to_tables) {
    // Passes the run-time copy, not `loaded`, whose undrawn ports are still "0".
    if (auto added = hooks.add_rules_to_tables(RuntimeConfig()); !added) {
      failures.push_back(base::Errorf("failed to install base chain: {}", added.error()));
    }
  }
  if (auto joined = base::Join(std::move(failures))) return std::unexpected(*joined);
  return {};
}

base::Result<void> Rename(const std::string& host_name) {
  return ReplaceField(&ConfigOutput::HostName, &configModel::AgentSection::HostName, host_name);
}

base::Result<void> SetProvisionKey(const std::string& key) {
  return ReplaceField(&ConfigOutput::ProvisionKey, &configModel::AgentSection::ProvisionKey, key);
}

// update_mu is held through the draws, so updates run one at a time, while readers of the run-time
// copy wait only for the final store.
base::Result<void> UpdateZerlaAgentCfg(const ConfigOutput& config) {
  std::lock_guard lock(S().update_mu);
  return RebuildLocked(config);
}

// Redraws the ports that are "0" in `config` and leaves the rest of the run-time copy alone. With
// only MgmtPortHttp "0", that one port changes, and the other three values in `config` serve just
// as ports to avoid.
base::Result<void> UpdateZerlaAgentPortCfg(const ConfigOutput& config) {
  std::lock_guard lock(S().update_mu);
  SystemHooks hooks = Hooks();
  ConfigOutput runtime = Snapshot();
  std::optional<base::Error> failure;
  for (size_t i = 0; i < std::size(kPorts); ++i) {
    if (config.*kPorts[i].field != "0") continue;
    auto drawn = DrawPort(hooks, OtherPorts(config, i));
    if (!drawn && !failure) {
      failure = base::Errorf("failed to draw a random {} port: {}", kPorts[i].name, drawn.error());
    }
    // A failed draw stores "0", even over a port drawn earlier.
    runtime.*kPorts[i].field = fmt::to_string(drawn.value_or(0));
  }
  Store(runtime);
  WriteRuntimeCopy(runtime);
  if (failure) return std::unexpected(*failure);
  return {};
}

ConfigOutput RuntimeConfig() { return Snapshot(); }

}  // namespace zerla::config
