#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/result.h"
#include "base/testing/temp_dir.h"
#include "internal/config/config.h"

namespace zerla::config::testing {

// A free TCP port picked by the kernel whose text is not in `avoid` (up to 10 tries).
base::Result<int> FreeTcpPort(const std::vector<std::string>& avoid);

// A temporary root holding /etc/zerla-agent and /tmp/run/zerla-agent, with the system hooks
// pointed at a real port picker and a recorder of base-chain calls. Removed afterwards.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path ConfigFile() const { return root_ / "etc/zerla-agent/zerla-agent.yaml"; }
  std::filesystem::path RuntimeCopy() const {
    return root_ / "tmp/run/zerla-agent/zerla-agent.yaml";
  }
  void WriteConfigFile(const std::string& text) const;
  std::string ReadText(const std::filesystem::path& p) const;

  base::testing::TempDir tmp_;
  std::filesystem::path root_ = tmp_.Path();
  std::optional<base::ScopedFsRoot> scoped_root_;
  // "remove" and "add:<cp>,<dp>,<http>,<https>" in call order.
  std::vector<std::string> chain_calls_;
};

}  // namespace zerla::config::testing
