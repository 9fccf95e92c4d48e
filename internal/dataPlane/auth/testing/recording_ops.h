#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "internal/dataPlane/auth/filter_ops.h"

namespace zerla::auth::testing {

// Records every operation as one line of text instead of changing the host:
//   "chain add filter ZERLAAGENT-DP-AUTH-WL", "rule insertfirst nat OUTPUT -j ...",
//   "ipset create ZERLAAGENT-DP-AUTH-IP hash:ip -exist", "nft <script>", "destroy A B",
//   "conntrack 10.0.0.5"
// ("conntrack all" for the whole table). The ipset program answers as version 7 unless told
// otherwise.
class RecordingOps final : public FilterOps {
 public:
  base::Result<void> Chain(std::string_view action, std::string_view table,
                           std::string_view chain) override;
  base::Result<void> Rule(std::string_view action, std::string_view table, std::string_view chain,
                          std::string_view rule) override;
  base::Result<util::CmdOutput> Ipset(const std::vector<std::string>& args) override;
  base::Result<util::CmdOutput> Nft(const std::vector<std::string>& args) override;
  base::Result<void> DestroySets(const std::vector<std::string>& names) override;
  base::Result<void> FlushConntrack(const std::optional<std::string>& source) override;
  bool FW4() override { return fw4; }

  [[nodiscard]] std::vector<std::string> Lines() const;
  // The lines that start with `prefix`.
  [[nodiscard]] std::vector<std::string> LinesStarting(std::string_view prefix) const;
  void Clear();

  bool fw4 = false;
  bool ipset_missing = false;
  std::string ipset_version = "ipset v7.17, protocol version: 7";
  // An ipset command whose first argument is this fails with status 1.
  std::optional<std::string> ipset_failing;
  std::optional<base::Error> conntrack_error;
  // An nft script holding this text fails with status 1.
  std::optional<std::string> nft_failing;

 private:
  void Record(std::string line);
  mutable base::Mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zerla::auth::testing
