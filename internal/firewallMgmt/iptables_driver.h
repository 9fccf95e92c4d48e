#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/util/run_cmd.h"

namespace zerla::firewallMgmt {

// Runs the IPv4 `iptables` program, always with "--wait" so that a held xtables lock is waited
// for instead of failing. Every command is an argument vector handed to exec, never a shell:
// each rule word reaches iptables as exactly one argument. Blocks; thread-safe.
class IptablesDriver {
 public:
  // Finds the program in PATH, /usr/sbin or /sbin.
  [[nodiscard]] static base::Result<IptablesDriver> Create();

  // -C: true when the rule is in the chain (exit status 0), false when not (1).
  [[nodiscard]] base::Result<bool> Exists(std::string_view table, std::string_view chain,
                                          const std::vector<std::string>& words) const;
  // -A after a check, only when absent.
  [[nodiscard]] base::Result<void> AppendUnique(std::string_view table, std::string_view chain,
                                                const std::vector<std::string>& words) const;
  // -I chain 1 after a check, only when absent.
  [[nodiscard]] base::Result<void> InsertFirstUnique(std::string_view table, std::string_view chain,
                                                     const std::vector<std::string>& words) const;
  // -I chain `position` (1 is the head; one past the last rule appends), unchecked.
  [[nodiscard]] base::Result<void> InsertAt(std::string_view table, std::string_view chain,
                                            size_t position,
                                            const std::vector<std::string>& words) const;
  // -D after a check, only when present.
  [[nodiscard]] base::Result<void> DeleteIfExists(std::string_view table, std::string_view chain,
                                                  const std::vector<std::string>& words) const;

  // -S chain 1: true when the chain exists (0), false when not (1).
  [[nodiscard]] base::Result<bool> ChainExists(std::string_view table,
                                               std::string_view chain) const;
  [[nodiscard]] base::Result<void> NewChain(std::string_view table, std::string_view chain) const;
  // -N, and -F when the chain was already there: afterwards the chain exists and is empty.
  [[nodiscard]] base::Result<void> ClearChain(std::string_view table, std::string_view chain) const;
  [[nodiscard]] base::Result<void> DeleteChain(std::string_view table,
                                               std::string_view chain) const;
  // -S chain: the printed lines, without line ends.
  [[nodiscard]] base::Result<std::vector<std::string>> List(std::string_view table,
                                                            std::string_view chain) const;

 private:
  explicit IptablesDriver(std::string program) : program_(std::move(program)) {}
  // The command line as shown in errors.
  [[nodiscard]] std::string Shown(const std::vector<std::string>& args) const;
  [[nodiscard]] base::Error Failed(const std::vector<std::string>& args,
                                   const util::CmdOutput& out) const;
  [[nodiscard]] base::Result<util::CmdOutput> Run(const std::vector<std::string>& args) const;
  // Runs and turns any exit status but 0 into an error.
  [[nodiscard]] base::Result<util::CmdOutput> RunOk(const std::vector<std::string>& args) const;
  // Runs and maps exit status 0 to true, 1 to false, anything else to an error.
  [[nodiscard]] base::Result<bool> RunTest(const std::vector<std::string>& args) const;

  std::string program_;
};

}  // namespace zerla::firewallMgmt
