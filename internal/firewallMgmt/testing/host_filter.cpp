/*
 * Drives the real `nft` and `iptables` programs so that tests can change the packet filter and
 * read it back as text. Commands that change something go through RunOk, which fails the test on a
 * bad exit. The listing functions instead return an empty vector on failure, and share Lines to
 * cut the output into trimmed lines before dropping what is not a rule.
 */
#include "internal/firewallMgmt/testing/host_filter.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/util/run_cmd.h"

namespace zerla::firewallMgmt::testing {

namespace {

// A failed ASSERT returns from this helper only; the test that called it is marked as failed but
// carries on with its next statement.
void RunOk(const std::string& program, const std::vector<std::string>& args) {
  auto out = util::RunCmd(program, args, base::seconds(30));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->exit_status, 0) << program << ": " << out->output;
}

// Drops indentation and blank lines, so "chain x {\n\t\taccept\n" gives "chain x {" and "accept".
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) lines.emplace_back(line);
    // The last line may lack a line break. Without this exit, `end + 1` would wrap from npos to 0,
    // nothing would be removed and the loop would never finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

void Nft(const std::vector<std::string>& args) { RunOk("nft", args); }
void Iptables(const std::vector<std::string>& args) { RunOk("iptables", args); }

void MakeFw4() {
  Nft({"add", "table", "inet", "fw4"});
  Nft({"add chain inet fw4 input { type filter hook input priority 0 ; }"});
}

std::vector<std::string> IptablesRules(const std::string& chain) {
  return IptablesRules("filter", chain);
}

std::vector<std::string> IptablesRules(const std::string& table, const std::string& chain) {
  auto out = util::RunCmd("iptables", {"-t", table, "-S", chain}, base::seconds(30));
  // An empty result therefore does not tell a missing chain from one without rules.
  if (!out || out->exit_status != 0) return {};
  std::vector<std::string> rules;
  for (std::string& line : Lines(out->output)) {
    if (line.starts_with("-A ")) rules.push_back(std::move(line));
  }
  return rules;
}

std::vector<std::string> NftRules(const std::string& chain) {
  auto out = util::RunCmd("nft", {"list", "chain", "inet", "fw4", chain}, base::seconds(30));
  if (!out || out->exit_status != 0) return {};
  std::vector<std::string> rules;
  for (std::string& line : Lines(out->output)) {
    // What remains after the table, chain and hook headers and the closing braces are the rules,
    // in listing order.
    if (line.starts_with("table ") || line.starts_with("chain ") || line.starts_with("type ") ||
        line == "}") {
      continue;
    }
    rules.push_back(std::move(line));
  }
  return rules;
}

void NftDeleteRule(const std::string& chain, const std::string& rule) {
  auto out = util::RunCmd("nft", {"-a", "list", "chain", "inet", "fw4", chain}, base::seconds(30));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // With `-a` nft ends a rule with its handle, as in "tcp dport 443 accept # handle 7". Including
  // the marker in the prefix forces the whole rule text to match, and what follows it, "7", is the
  // handle that the delete command needs.
  const std::string tagged = rule + " # handle ";
  for (const std::string& line : Lines(out->output)) {
    if (line.starts_with(tagged)) {
      Nft({"delete", "rule", "inet", "fw4", chain, "handle", line.substr(tagged.size())});
      return;
    }
  }
  FAIL() << "no rule " << rule << " in " << chain;
}

}  // namespace zerla::firewallMgmt::testing
