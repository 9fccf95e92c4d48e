/*
 * Checks that the firewall programs can be found and run, writing advice for the user to `out` and
 * details to the log. SystemCheck first gets the iptables path, then lists a chain with it, and
 * looks at ipset last. Failure of either iptables step ends the check with an error; a failing
 * ipset costs features but not success.
 */
#include "internal/system/system_check.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/find_program.h"
#include "internal/logger/logger.h"
#include "internal/util/run_cmd.h"

namespace zerla::system {

namespace {

// Applies to each program run separately, and a full check makes three runs in sequence.
constexpr base::Duration kProgramTimeout = base::seconds(60);

using base::FindProgram;

// Runs the program; a start failure or an exit status other than 0 is an error.
base::Result<void> RunOk(const std::string& program, const std::vector<std::string>& args) {
  auto out = util::RunCmd(program, args, kProgramTimeout);
  if (!out) return std::unexpected(out.error());
  if (out->exit_status != 0) {
    // Trailing line ends are removed because the program's output closes the error message.
    std::string text = out->output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return std::unexpected(base::Error(fmt::format("running [{} {}]: exit status {}: {}", program,
                                                   fmt::join(args, " "), out->exit_status, text)));
  }
  return {};
}

// Locates iptables and reads its version.
base::Result<std::string> PrepareIptables() {
  std::optional<std::string> program = FindProgram("iptables");
  if (!program) {
    return std::unexpected(base::Error("iptables program not found in PATH, /usr/sbin or /sbin"));
  }
  // The version text is not used: a zero exit status shows that the program starts. The path is
  // returned so that the caller runs the same program.
  if (auto version = RunOk(*program, {"--version"}); !version) {
    return std::unexpected(version.error());
  }
  return *program;
}

// No path is returned, since SystemCheck needs nothing beyond success or failure.
base::Result<void> CheckIpset() {
  std::optional<std::string> program = FindProgram("ipset");
  if (!program) return std::unexpected(base::Error("ipset program not found"));
  return RunOk(*program, {"version"});
}

}  // namespace

base::Result<void> SystemCheck(std::ostream& out) {
  const auto log = logger::WithFields({{"module", "system"}, {"fn", "system_check"}});
  // Must come first, as the listing below needs the path. On failure nothing is written to `out`;
  // the caller gets the reason in the error.
  auto iptables = PrepareIptables();
  if (!iptables) {
    log.Error("Iptables initialization failed - firewall features will be unavailable");
    return std::unexpected(iptables.error());
  }
  // A program that prints its version may still be unable to reach the kernel's tables, so this
  // lists real rules. -S changes nothing, and --wait waits for the xtables lock instead of failing
  // while another process holds it.
  if (auto listed = RunOk(*iptables, {"-t", "filter", "-S", "INPUT", "--wait"}); !listed) {
    out << "It seems there is an issue with iptables. You may need to switch to iptables-legacy.\n"
        << "To do this, run the following commands:\n"
        << "\n"
        << "    sudo update-alternatives --set iptables /usr/sbin/iptables-legacy\n"
        << "    sudo update-alternatives --set ip6tables /usr/sbin/ip6tables-legacy\n"
        << "\n";
    log.Error("Iptables compatibility issue detected - manual switch to iptables-legacy required");
    return std::unexpected(listed.error());
  }
  log.Debug("Iptables functionality verified and operational");
  // The error's text is dropped here: a missing ipset and a failing one lead to the same warning,
  // and the check goes on.
  if (auto ipset = CheckIpset(); !ipset) {
    out << "Warning: ipset is not installed or not working correctly.\n";
    log.Warn("IPSet not available - IP set management features will be limited");
  } else {
    log.Debug("IPSet verified and operational");
  }
  // Also written after the ipset warning, so this line means that iptables works, not that ipset
  // does.
  out << "system_check completed.\n\n";
  out.flush();
  return {};
}

}  // namespace zerla::system
