/*
 * Stands in for the host's packet-filter tools in tests: each operation becomes a line of text,
 * and the answer comes from the public knobs a test sets beforehand. The operations go through
 * Record, which appends under the mutex, and Lines and LinesStarting hand back copies. Recording
 * comes before the failure checks, so a command that is told to fail still shows up in the lines.
 */
#include "internal/dataPlane/auth/testing/recording_ops.h"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zerla::auth::testing {

void RecordingOps::Record(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

base::Result<void> RecordingOps::Chain(std::string_view action, std::string_view table,
                                       std::string_view chain) {
  Record(fmt::format("chain {} {} {}", action, table, chain));
  return {};
}

base::Result<void> RecordingOps::Rule(std::string_view action, std::string_view table,
                                      std::string_view chain, std::string_view rule) {
  Record(fmt::format("rule {} {} {} {}", action, table, chain, rule));
  return {};
}

base::Result<util::CmdOutput> RecordingOps::Ipset(const std::vector<std::string>& args) {
  Record(fmt::format("ipset {}", fmt::join(args, " ")));
  // A program that is absent gives an error with no output, unlike `ipset_failing`, where the
  // program ran and returned status 1.
  if (ipset_missing) return std::unexpected(base::Error("exec ipset: no such file or directory"));
  // Answered before `ipset_failing` is looked at, so "version" succeeds even when that knob names
  // it.
  if (!args.empty() && args[0] == "version") return util::CmdOutput{ipset_version, 0};
  if (ipset_failing && !args.empty() && args[0] == *ipset_failing) {
    return util::CmdOutput{"ipset v7.17: Kernel error received: Operation not supported", 1};
  }
  return util::CmdOutput{"", 0};
}

base::Result<util::CmdOutput> RecordingOps::Nft(const std::vector<std::string>& args) {
  const std::string script = fmt::format("{}", fmt::join(args, " "));
  Record("nft " + script);
  // Matched anywhere in the joined script, so the text may span several arguments, with one blank
  // between them.
  if (nft_failing && script.find(*nft_failing) != std::string::npos) {
    return util::CmdOutput{"Error: Could not process rule: No such file or directory", 1};
  }
  return util::CmdOutput{"", 0};
}

base::Result<void> RecordingOps::DestroySets(const std::vector<std::string>& names) {
  Record(fmt::format("destroy {}", fmt::join(names, " ")));
  return {};
}

base::Result<void> RecordingOps::FlushConntrack(const std::optional<std::string>& source) {
  Record(fmt::format("conntrack {}", source.value_or("all")));
  if (conntrack_error) return std::unexpected(*conntrack_error);
  return {};
}

std::vector<std::string> RecordingOps::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> RecordingOps::LinesStarting(std::string_view prefix) const {
  std::vector<std::string> out;
  // Works on the copy from Lines(), which takes the lock itself, so no lock is held here.
  for (const std::string& line : Lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

void RecordingOps::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace zerla::auth::testing
