/*
 * Gives each configuration test its own directory tree, a real port source and a recorder for
 * base-chain calls. SetUp creates the directories, switches the root and installs the hooks before
 * it blanks the run-time configuration; TearDown clears the hooks and then restores the root.
 */
#include "internal/config/testing/config_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace zerla::config::testing {

// Binding to port 0 makes the kernel choose, and getsockname tells which port it chose.
base::Result<int> FreeTcpPort(const std::vector<std::string>& avoid) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(base::Errno(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // close() may overwrite errno, so the bind or getsockname error is kept first.
    int saved = errno;
    ::close(fd);
    if (!ok) return std::unexpected(base::Errno(saved));
    int port = ntohs(addr.sin_port);
    if (std::find(avoid.begin(), avoid.end(), fmt::to_string(port)) == avoid.end()) return port;
  }
  return std::unexpected(base::Error("no free port outside the avoid list"));
}

void ConfigFixture::SetUp() {
  std::filesystem::create_directories(root_ / "etc/zerla-agent");
  std::filesystem::create_directories(root_ / "tmp/run/zerla-agent");
  scoped_root_.emplace(root_);
  // The blank update that follows draws nothing, since an empty port is not "0".
  SetSystemHooks(SystemHooks{
      .verify_random_port = FreeTcpPort,
      .remove_rules_from_tables = [this]() -> base::Result<void> {
        chain_calls_.push_back("remove");
        return {};
      },
      .add_rules_to_tables = [this](const configModel::ConfigOutput& c) -> base::Result<void> {
        chain_calls_.push_back(fmt::format("add:{},{},{},{}", c.ControlPlaneTunPort,
                                           c.DataPlaneTunPort, c.MgmtPortHttp, c.MgmtPortHttps));
        return {};
      },
  });
  // Every test starts from a run-time configuration that was never built.
  ASSERT_TRUE(UpdateZerlaAgentCfg(configModel::ConfigOutput{}).has_value());
}

// The chain hooks capture this fixture, so they must not outlive it.
void ConfigFixture::TearDown() {
  SetSystemHooks(SystemHooks{});
  scoped_root_.reset();
}

void ConfigFixture::WriteConfigFile(const std::string& text) const {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load.
  std::ofstream(ConfigFile()) << text;
}

std::string ConfigFixture::ReadText(const std::filesystem::path& p) const {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zerla::config::testing
