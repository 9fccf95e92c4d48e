/*
 * Builds iptables command lines, runs them as child processes and turns exit statuses into
 * results. A public method composes its words with Command and hands them to RunOk, where only
 * status 0 counts as success, or to RunTest, where status 1 is an ordinary "no"; both go through
 * Run, which adds the wait option and the time limit. A conditional edit is two commands, a check
 * and then a change, so the caller's lock is what keeps the agent's own edits from falling between
 * them. The program path, set at creation, is the only state.
 */
#include "internal/firewallMgmt/iptables_driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/find_program.h"

namespace zerla::firewallMgmt {

namespace {

// iptables waits for the xtables lock without limit; a command still running after this long
// is stuck, and the engine's lock must not be held forever.
constexpr base::Duration kCommandTimeout = base::seconds(60);

// Keeps the word order iptables expects: -A on filter and INPUT with the words -j DROP gives "-t
// filter -A INPUT -j DROP".
std::vector<std::string> Command(std::string_view flag, std::string_view table,
                                 std::string_view chain,
                                 const std::vector<std::string>& words = {}) {
  std::vector<std::string> args = {"-t", std::string(table), std::string(flag), std::string(chain)};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

base::Result<IptablesDriver> IptablesDriver::Create() {
  if (auto program = base::FindProgram("iptables")) return IptablesDriver(std::move(*program));
  return std::unexpected(base::Error("iptables program not found in PATH, /usr/sbin or /sbin"));
}

// For reading only: nothing is quoted, so a word holding a blank looks like two. The wait option
// is written out again because Run adds it to its own copy; the two places must change together.
std::string IptablesDriver::Shown(const std::vector<std::string>& args) const {
  return fmt::format("{} {} --wait", program_, fmt::join(args, " "));
}

// An error here means the command could not be run to an exit status. A non-zero status is still a
// value, and RunOk or RunTest decides what it means.
base::Result<util::CmdOutput> IptablesDriver::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = args;
  argv.emplace_back("--wait");
  auto out = util::RunCmd(program_, argv, kCommandTimeout);
  if (!out)
    return std::unexpected(base::Wrap(out.error(), fmt::format("running [{}]", Shown(args))));
  return out;
}

base::Error IptablesDriver::Failed(const std::vector<std::string>& args,
                                   const util::CmdOutput& out) const {
  return base::Error(fmt::format("running [{}]: exit status {}: {}", Shown(args), out.exit_status,
                                 TrimEnd(out.output)));
}

base::Result<util::CmdOutput> IptablesDriver::RunOk(const std::vector<std::string>& args) const {
  auto out = Run(args);
  if (out && out->exit_status != 0) return std::unexpected(Failed(args, *out));
  return out;
}

// A failed run stays an error and does not become false, which would make AppendUnique add a
// second copy of a rule.
base::Result<bool> IptablesDriver::RunTest(const std::vector<std::string>& args) const {
  auto out = Run(args);
  if (!out) return std::unexpected(out.error());
  if (out->exit_status == 0) return true;
  if (out->exit_status == 1) return false;
  return std::unexpected(Failed(args, *out));
}

base::Result<bool> IptablesDriver::Exists(std::string_view table, std::string_view chain,
                                          const std::vector<std::string>& words) const {
  return RunTest(Command("-C", table, chain, words));
}

base::Result<void> IptablesDriver::AppendUnique(std::string_view table, std::string_view chain,
                                                const std::vector<std::string>& words) const {
  auto exists = Exists(table, chain, words);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  if (auto out = RunOk(Command("-A", table, chain, words)); !out) {
    return std::unexpected(out.error());
  }
  return {};
}

base::Result<void> IptablesDriver::InsertFirstUnique(std::string_view table, std::string_view chain,
                                                     const std::vector<std::string>& words) const {
  auto exists = Exists(table, chain, words);
  if (!exists) return std::unexpected(exists.error());
  // The check covers the whole chain, not just its head: a copy further down stays where it is and
  // is not moved up.
  if (*exists) return {};
  return InsertAt(table, chain, 1, words);
}

base::Result<void> IptablesDriver::InsertAt(std::string_view table, std::string_view chain,
                                            size_t position,
                                            const std::vector<std::string>& words) const {
  // iptables reads the position as the word right after the chain name, so position 3 with -j DROP
  // has to become "-I chain 3 -j DROP".
  std::vector<std::string> at = {std::to_string(position)};
  at.insert(at.end(), words.begin(), words.end());
  if (auto out = RunOk(Command("-I", table, chain, at)); !out) {
    return std::unexpected(out.error());
  }
  return {};
}

base::Result<void> IptablesDriver::DeleteIfExists(std::string_view table, std::string_view chain,
                                                  const std::vector<std::string>& words) const {
  auto exists = Exists(table, chain, words);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  if (auto out = RunOk(Command("-D", table, chain, words)); !out) {
    return std::unexpected(out.error());
  }
  return {};
}

base::Result<bool> IptablesDriver::ChainExists(std::string_view table,
                                               std::string_view chain) const {
  // Asking for rule 1 only keeps a long chain from being printed just to learn that it exists.
  return RunTest(Command("-S", table, chain, {"1"}));
}

base::Result<void> IptablesDriver::NewChain(std::string_view table, std::string_view chain) const {
  // -N fails on a chain that exists; iptablesChainInternal asks ChainExists first for that reason.
  if (auto out = RunOk(Command("-N", table, chain)); !out) return std::unexpected(out.error());
  return {};
}

base::Result<void> IptablesDriver::ClearChain(std::string_view table,
                                              std::string_view chain) const {
  // Creating comes first, so that a single command tells the two cases apart and a new chain needs
  // no flush.
  auto created = RunTest(Command("-N", table, chain));
  if (!created) return std::unexpected(created.error());
  if (*created) return {};
  // Exit status 1: the chain is already there.
  if (auto out = RunOk(Command("-F", table, chain)); !out) return std::unexpected(out.error());
  return {};
}

base::Result<void> IptablesDriver::DeleteChain(std::string_view table,
                                               std::string_view chain) const {
  if (auto out = RunOk(Command("-X", table, chain)); !out) return std::unexpected(out.error());
  return {};
}

base::Result<std::vector<std::string>> IptablesDriver::List(std::string_view table,
                                                            std::string_view chain) const {
  auto out = RunOk(Command("-S", table, chain));
  // A missing chain is an error here and not an empty list; an existing chain without rules still
  // prints its own line.
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> lines;
  // rest and line are views into out->output, so out has to outlive the loop; the lines kept are
  // copies.
  std::string_view rest = out->output;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The output holds standard error too; iptables writes its warnings there as "#" lines,
    // which are never part of a listing.
    if (!line.empty() && line[0] != '#') lines.emplace_back(line);
    // The last line may lack a newline. npos + 1 wraps to 0, so without this break remove_prefix
    // would drop nothing and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace zerla::firewallMgmt
