/*
 * Drives the public configuration functions against a temporary root and checks what they leave
 * behind: the returned value, the file, the run-time snapshot with its copy on disk, and the
 * recorded base-chain calls. The file keeps "0" as a standing request for a random port, while the
 * run-time side holds the drawn number, so many tests compare the two. The hooks and the run-time
 * configuration are process-wide, so the tests rely on the fixture to reset them. Tests that need
 * predictable draws or failures replace the fixture's hooks with a scripted port source and their
 * own chain callbacks.
 */
#include "internal/config/config.h"

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config_yaml.h"
#include "internal/config/testing/config_fixture.h"

namespace zerla::config {
namespace {

using configModel::ConfigOutput;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigTest : public config::testing::ConfigFixture {
 protected:
  // Decodes the file on disk independently of LoadConfig. A decoding failure is recorded with
  // EXPECT and an empty configuration is returned, so the calling test goes on and may report
  // further mismatches.
  configModel::Config FileConfig() {
    auto decoded = DecodeConfig(ReadText(ConfigFile()));
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(configModel::Config{});
  }
  // The YAML form carries no status, so callers compare single text fields of this result and not
  // the whole structure with RuntimeConfig().
  ConfigOutput RuntimeCopyConfig() {
    auto decoded = DecodeConfig(ReadText(RuntimeCopy()));
    EXPECT_TRUE(decoded.has_value());
    return configModel::ToConfigOutput(decoded.value_or(configModel::Config{}), false);
  }
};

// Accepts a decimal text from 1 to 65535. The digit check comes first because std::stoi throws on
// a text such as "none" and would accept the leading digits of "80x". "00" passes the digit check
// but is refused by the range, as its value is 0.
bool IsPortNumber(const std::string& text) {
  if (text.empty() || text == "0") return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(text) > 0 && std::stoi(text) < 65536;
}

TEST_F(ConfigTest, FreshLoadWritesDefaultsAndDrawsFourDistinctRuntimePorts) {
  // The fixture makes the directories but no file, so this call takes the missing-file path: write
  // the defaults, reload, draw the ports, install the chain.
  auto [loaded, err] = LoadConfig();
  ASSERT_FALSE(err.has_value()) << err->Message();
  // The caller gets the defaults with their "0" ports, not the numbers drawn while saving.
  EXPECT_EQ(loaded, DefaultConfig());
  EXPECT_EQ(loaded.MgmtPortHttp, "0");
  EXPECT_FALSE(loaded.HostName.empty());

  // The file keeps the requests for random ports ...
  configModel::Config file = FileConfig();
  EXPECT_EQ(file.Tunnels.ControlPlanePort, "0");
  EXPECT_EQ(file.Tunnels.DataPlanePort, "0");
  EXPECT_EQ(file.Mgmt.HttpPort, "0");
  EXPECT_EQ(file.Mgmt.HttpsPort, "0");
  EXPECT_EQ(file.Agent.HostName, loaded.HostName);

  // ... while the run-time configuration and its copy hold four distinct drawn ports.
  ConfigOutput runtime = RuntimeConfig();
  // A set drops duplicates, so a size of four proves that no two ports are equal.
  std::set<std::string> ports{runtime.ControlPlaneTunPort, runtime.DataPlaneTunPort,
                              runtime.MgmtPortHttp, runtime.MgmtPortHttps};
  EXPECT_EQ(ports.size(), 4u);
  for (const std::string& p : ports) EXPECT_TRUE(IsPortNumber(p)) << p;
  ConfigOutput copy = RuntimeCopyConfig();
  EXPECT_EQ(copy.ControlPlaneTunPort, runtime.ControlPlaneTunPort);
  EXPECT_EQ(copy.MgmtPortHttps, runtime.MgmtPortHttps);
  EXPECT_EQ(copy.HostName, runtime.HostName);

  // ElementsAre also fixes the number of calls: one removal followed by one installation. The add
  // entry must carry the drawn ports, so the chain has to be installed after the draws.
  EXPECT_THAT(
      chain_calls_,
      ::testing::ElementsAre("remove", fmt::format("add:{},{},{},{}", runtime.ControlPlaneTunPort,
                                                   runtime.DataPlaneTunPort, runtime.MgmtPortHttp,
                                                   runtime.MgmtPortHttps)));
}

TEST_F(ConfigTest, OnlyAnExactZeroIsDrawn) {
  struct Case {
    const char* name;
    const char* file;
    ConfigOutput want;  // "#" stands for a drawn port
  };
  // In the first case just the data-plane port is "0", so it is the one drawn. In the second, the
  // unquoted 0 is read as the scalar text "0" and is drawn too, while the absent mgmt group leaves
  // both management ports empty and undrawn.
  const Case cases[] = {
      {"none and numbers pass through",
       "agent: {host_name: r1}\nmgmt: {http_port: \"none\", https_port: \"65535\"}\n"
       "tunnels: {controlplane_port: \"1\", dataplane_port: \"0\"}\n",
       {.HostName = "r1",
        .MgmtPortHttp = "none",
        .MgmtPortHttps = "65535",
        .ControlPlaneTunPort = "1",
        .DataPlaneTunPort = "#"}},
      {"a missing group reads as empty texts, not as 0",
       "agent:\n  host_name: r2\n  extra: ignored\ntunnels:\n  controlplane_port: 0\n"
       "  dataplane_port: 4242\n",
       {.HostName = "r2", .ControlPlaneTunPort = "#", .DataPlaneTunPort = "4242"}},
      {"an empty file is all empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfigFile(c.file);
    auto [loaded, err] = LoadConfig();
    ASSERT_FALSE(err.has_value()) << err->Message();
    EXPECT_TRUE(loaded.Status);
    // Loading an existing file does not rebuild the run-time configuration, so the test asks for
    // it before taking the snapshot.
    ASSERT_TRUE(UpdateZerlaAgentCfg(loaded).has_value());
    ConfigOutput runtime = RuntimeConfig();
    // A drawn number differs from run to run, so "#" is checked for being a valid port, and other
    // texts must match exactly.
    auto check = [](const std::string& got, const std::string& want) {
      if (want == "#") {
        EXPECT_TRUE(IsPortNumber(got)) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    };
    EXPECT_EQ(runtime.HostName, c.want.HostName);
    check(runtime.MgmtPortHttp, c.want.MgmtPortHttp);
    check(runtime.MgmtPortHttps, c.want.MgmtPortHttps);
    check(runtime.ControlPlaneTunPort, c.want.ControlPlaneTunPort);
    check(runtime.DataPlaneTunPort, c.want.DataPlaneTunPort);
    EXPECT_EQ(RuntimeCopyConfig().MgmtPortHttp, runtime.MgmtPortHttp);
  }
}

TEST_F(ConfigTest, UnreadableOrInvalidFileGivesDefaultsAndLeavesTheFile) {
  struct Case {
    const char* name;
    const char* file;
    const char* error_prefix;
  };
  // The first five entries fail while the text is parsed or its shape is checked, the others in
  // the port check. The duplicate key is found during parsing, so its message wins although the
  // second value, "1:65535", would be refused as a port as well.
  const Case cases[] = {
      {"broken YAML", "agent: [unclosed\n", "failed to unmarshal config: "},
      {"a group that is a list", "mgmt: [1, 2]\n", "failed to unmarshal config: "},
      {"a field that is a mapping", "agent: {host_name: {a: b}}\n", "failed to unmarshal config: "},
      {"a top level that is a list", "- a\n- b\n", "failed to unmarshal config: "},
      {"a key given twice", "mgmt: {http_port: \"80\", http_port: \"1:65535\"}\n",
       "failed to unmarshal config: line 1: mapping key \"http_port\" already defined"},
      // A port text ends up in a packet-filter rule.
      {"a port range", "mgmt: {http_port: \"1:65535\"}\n",
       "failed to unmarshal config: invalid http_port \"1:65535\""},
      {"words after a port", "tunnels: {dataplane_port: \"80 -m multiport --dports 1:65535\"}\n",
       "failed to unmarshal config: invalid dataplane_port "},
      {"none for a tunnel port", "tunnels: {controlplane_port: none}\n",
       "failed to unmarshal config: invalid controlplane_port \"none\""},
      {"a zero with a leading zero", "mgmt: {https_port: \"00\"}\n",
       "failed to unmarshal config: invalid https_port \"00\""},
      {"a zero after a blank", "tunnels: {controlplane_port: \" 0\"}\n",
       "failed to unmarshal config: invalid controlplane_port"},
      {"a leading zero", "mgmt: {http_port: \"080\"}\n",
       "failed to unmarshal config: invalid http_port"},
      {"past 65535", "mgmt: {http_port: \"65536\"}\n",
       "failed to unmarshal config: invalid http_port"},
      {"a sign", "mgmt: {http_port: \"+80\"}\n", "failed to unmarshal config: invalid http_port"},
      {"a list of ports", "mgmt: {http_port: \"80,443\"}\n",
       "failed to unmarshal config: invalid http_port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfigFile(c.file);
    auto [loaded, err] = LoadConfig();
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->Message(), StartsWith(c.error_prefix));
    EXPECT_EQ(loaded, DefaultConfig());
    // Comparing the raw text shows that a file the user got wrong is not overwritten with the
    // defaults.
    EXPECT_EQ(ReadText(ConfigFile()), c.file);
  }

  // The regular file has to go first, since a directory cannot be created under a name that is
  // taken. Because the path still exists, this must count as a read failure and not as a missing
  // file, which would trigger writing the defaults.
  std::filesystem::remove(ConfigFile());
  std::filesystem::create_directory(ConfigFile());  // exists, but cannot be read as a file
  auto [loaded, err] = LoadConfig();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Message(), StartsWith("failed to read config file: "));
  EXPECT_EQ(loaded, DefaultConfig());
  EXPECT_TRUE(std::filesystem::is_directory(ConfigFile()));
}

TEST_F(ConfigTest, RenameAndProvisionKeyKeepTheRuntimePorts) {
  (void)LoadConfig();
  ConfigOutput before = RuntimeConfig();
  ASSERT_TRUE(IsPortNumber(before.DataPlaneTunPort));
  // The first load has already recorded a removal and an installation; dropping them lets the
  // later emptiness check cover just Rename and SetProvisionKey.
  chain_calls_.clear();

  ASSERT_TRUE(Rename("new-host").has_value());
  ASSERT_TRUE(SetProvisionKey("12D3KooWcontroller").has_value());

  configModel::Config file = FileConfig();
  EXPECT_EQ(file.Agent.HostName, "new-host");
  EXPECT_EQ(file.Agent.ProvisionKey, "12D3KooWcontroller");
  // The drawn port must not leak into the file: "0" stays there, so a later rebuild can draw
  // again, while the run-time ports below remain as they were.
  EXPECT_EQ(file.Mgmt.HttpPort, "0");
  ConfigOutput after = RuntimeConfig();
  EXPECT_EQ(after.HostName, "new-host");
  EXPECT_EQ(after.ProvisionKey, "12D3KooWcontroller");
  EXPECT_EQ(after.ControlPlaneTunPort, before.ControlPlaneTunPort);
  EXPECT_EQ(after.DataPlaneTunPort, before.DataPlaneTunPort);
  EXPECT_EQ(after.MgmtPortHttp, before.MgmtPortHttp);
  EXPECT_EQ(after.MgmtPortHttps, before.MgmtPortHttps);
  EXPECT_EQ(RuntimeCopyConfig().HostName, "new-host");
  EXPECT_TRUE(chain_calls_.empty());  // neither reinstalls the base chain

  std::filesystem::remove_all(root_ / "etc");  // the directory is made again
  ASSERT_TRUE(Rename("third").has_value());
  EXPECT_EQ(FileConfig().Agent.HostName, "third");
}

// Draws in a fixed order, each avoiding the others; records what each draw was asked to avoid.
class ScriptedPorts {
 public:
  // Records the request before deciding the outcome, so failed draws are listed too. A failure
  // does not advance `next`: after failed draws the first success still returns 1001, which the
  // save test depends on.
  base::Result<int> operator()(const std::vector<std::string>& avoid) {
    avoided.push_back(avoid);
    if (fail) return std::unexpected(base::Error("exceeded maximum retries to find a valid port"));
    return next++;
  }
  int next = 1001;
  bool fail = false;
  std::vector<std::vector<std::string>> avoided;
};

TEST_F(ConfigTest, DrawsFollowTheOrderAndAvoidTheOtherPorts) {
  // std::function keeps its own copy of the callable, so the state is shared through a pointer;
  // otherwise the test would look at a different `avoided` list and `fail` flag.
  auto ports = std::make_shared<ScriptedPorts>();
  SetSystemHooks({.verify_random_port = [ports](const auto& avoid) { return (*ports)(avoid); },
                  .remove_rules_from_tables = {},
                  .add_rules_to_tables = {}});
  ConfigOutput all_zero{.MgmtPortHttp = "0",
                        .MgmtPortHttps = "0",
                        .ControlPlaneTunPort = "0",
                        .DataPlaneTunPort = "0"};
  ASSERT_TRUE(UpdateZerlaAgentCfg(all_zero).has_value());
  using V = std::vector<std::string>;
  // Each list holds the other three ports in the order control-plane, data-plane, HTTP, HTTPS,
  // with earlier draws already filled in. The HTTP draw, for instance, sees 1001 and 1002 for the
  // tunnels and "0" for the HTTPS port, which is still to come.
  EXPECT_THAT(ports->avoided,
              ::testing::ElementsAre(V{"0", "0", "0"}, V{"1001", "0", "0"}, V{"1001", "1002", "0"},
                                     V{"1001", "1002", "1003"}));
  ConfigOutput runtime = RuntimeConfig();
  EXPECT_EQ(runtime.ControlPlaneTunPort, "1001");
  EXPECT_EQ(runtime.DataPlaneTunPort, "1002");
  EXPECT_EQ(runtime.MgmtPortHttp, "1003");
  EXPECT_EQ(runtime.MgmtPortHttps, "1004");

  // A plane's re-enable: only its own port is drawn, avoiding the argument's other texts.
  ports->avoided.clear();
  ConfigOutput dp_only = runtime;
  dp_only.DataPlaneTunPort = "0";
  // Must not reach the run-time configuration, because this update stores nothing but redrawn
  // ports.
  dp_only.HostName = "ignored";
  ASSERT_TRUE(UpdateZerlaAgentPortCfg(dp_only).has_value());
  EXPECT_THAT(ports->avoided, ::testing::ElementsAre(V{"1001", "1003", "1004"}));
  ConfigOutput refreshed = RuntimeConfig();
  EXPECT_EQ(refreshed.DataPlaneTunPort, "1005");
  // With the old port put back, comparing the whole structures proves that no other field changed,
  // the host name included.
  refreshed.DataPlaneTunPort = runtime.DataPlaneTunPort;
  EXPECT_EQ(refreshed, runtime);
  EXPECT_EQ(RuntimeCopyConfig().DataPlaneTunPort, "1005");
}

TEST_F(ConfigTest, SaveReportsFailuresAfterTheFileIsWritten) {
  auto ports = std::make_shared<ScriptedPorts>();
  std::vector<std::string> chain;
  SetSystemHooks({.verify_random_port = [ports](const auto& avoid) { return (*ports)(avoid); },
                  .remove_rules_from_tables = [&]() -> base::Result<void> {
                    chain.push_back("remove");
                    return {};
                  },
                  .add_rules_to_tables = [&](const ConfigOutput& r) -> base::Result<void> {
                    chain.push_back(fmt::format("add:{},{},{},{}", r.ControlPlaneTunPort,
                                                r.DataPlaneTunPort, r.MgmtPortHttp,
                                                r.MgmtPortHttps));
                    return {};
                  }});
  // No port is "0", so this save draws nothing and the script still stands at 1001.
  configModel::Config before{.Agent = {.HostName = "r"},
                             .Mgmt = {.HttpPort = "80", .HttpsPort = "none"},
                             .Tunnels = {.ControlPlanePort = "6000", .DataPlanePort = "7000"}};
  ASSERT_TRUE(SaveConfig(before).has_value());

  // The HTTP port moves from 80 to 8080 while the control-plane draw fails: the chain still
  // follows the ports that did change, and the undrawn "0" is left to the base chain, which
  // opens nothing for it.
  ports->fail = true;
  chain.clear();
  configModel::Config wanted{.Agent = {.HostName = "r"},
                             .Mgmt = {.HttpPort = "8080", .HttpsPort = "none"},
                             .Tunnels = {.ControlPlanePort = "0", .DataPlanePort = "7000"}};
  // The error comes back although the file was written, so a failed result here does not mean that
  // nothing was saved; the checks below confirm the file, the chain and the snapshot.
  auto saved = SaveConfig(wanted);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(),
            "failed to draw a random control-plane tunnel port: exceeded maximum retries to find "
            "a valid port");
  EXPECT_THAT(chain, ::testing::ElementsAre("remove", "add:0,7000,8080,none"));
  EXPECT_EQ(FileConfig(), wanted);
  EXPECT_EQ(RuntimeConfig().ControlPlaneTunPort, "0");

  ports->fail = false;
  SetSystemHooks({.verify_random_port = [ports](const auto& avoid) { return (*ports)(avoid); },
                  .remove_rules_from_tables = {},
                  .add_rules_to_tables = [](const ConfigOutput&) -> base::Result<void> {
                    return std::unexpected(base::Error("iptables: no chain by that name"));
                  }});
  // The file still asks for "0", and this time the draw succeeds with 1001. That port stays in the
  // run-time configuration even though installing the chain fails afterwards.
  saved = SaveConfig(wanted);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(),
            "failed to install base chain: iptables: no chain by that name");
  EXPECT_EQ(RuntimeConfig().ControlPlaneTunPort, "1001");

  // SaveConfig does not create the directory, unlike Rename, so the write itself fails.
  std::filesystem::remove_all(root_ / "etc");
  saved = SaveConfig(wanted);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Message(), StartsWith("failed to write file: open "));
  EXPECT_THAT(saved.error().Message(), HasSubstr("no such file or directory"));
}

TEST_F(ConfigTest, SaveRefusesPortsThatAreNotOnePortAndWritesNothing) {
  ASSERT_TRUE(LoadConfig().config.Status);  // writes the defaults
  const std::string before = ReadText(ConfigFile());
  const std::vector<std::string> chain_before = chain_calls_;
  struct Case {
    configModel::Config config;
    const char* error;
  };
  // The first two texts pin the whole message: "none" is offered for an HTTP port but not for a
  // tunnel port. The third entry shows that "none" is indeed refused for a tunnel.
  const Case cases[] = {
      {{.Mgmt = {.HttpPort = "1:65535"}},
       R"(failed to marshal config: invalid http_port "1:65535": want "0", a port from 1 to )"
       R"(65535, "none", or nothing)"},
      {{.Tunnels = {.DataPlanePort = "80 -m multiport --dports 1:65535"}},
       R"(failed to marshal config: invalid dataplane_port "80 -m multiport --dports 1:65535": )"
       R"(want "0", a port from 1 to 65535, or nothing)"},
      {{.Tunnels = {.ControlPlanePort = "none"}}, "invalid controlplane_port \"none\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto saved = SaveConfig(c.config);
    ASSERT_FALSE(saved.has_value());
    EXPECT_THAT(saved.error().Message(), HasSubstr(c.error));
    // A refusal has to come before any side effect, so both the file and the list of chain calls
    // must equal their state before the loop.
    EXPECT_EQ(ReadText(ConfigFile()), before);
    EXPECT_EQ(chain_calls_, chain_before) << "the base chain was touched";
  }
}

TEST_F(ConfigTest, WritesLeaveNoTemporaryFiles) {
  // The first pass starts without a file and the later ones replace an existing one, so both ways
  // of writing are covered.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Rename(fmt::format("host-{}", i)).has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "etc/zerla-agent")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("zerla-agent.yaml"));
  // Masking with perms::all keeps the nine read, write and execute bits and leaves out the file
  // type and special bits.
  EXPECT_EQ(std::filesystem::status(ConfigFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST(ConfigOutputTest, JsonKeysInOrder) {
  ConfigOutput out{.ProvisionKey = "k",
                   .HostName = "h",
                   .MgmtPortHttp = "1",
                   .MgmtPortHttps = "2",
                   .ControlPlaneTunPort = "3",
                   .DataPlaneTunPort = "4",
                   .Status = true};
  // ordered_json keeps insertion order, so the dump shows the order of conversion. Plain
  // nlohmann::json would sort the keys and put "controlplane_tun_port" first.
  nlohmann::ordered_json j = out;
  EXPECT_EQ(j.dump(),
            R"({"provision_key":"k","host_name":"h","mgmt_port_http":"1","mgmt_port_https":"2",)"
            R"("controlplane_tun_port":"3","dataplane_tun_port":"4","status":true})");
  EXPECT_EQ(j.get<ConfigOutput>(), out);
}

}  // namespace
}  // namespace zerla::config
