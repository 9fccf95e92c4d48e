/*
 * Carries out one change, count or listing on the host through a driver made for that call, so
 * nothing is kept between calls. CheckedWords splits and checks a rule's text before the driver
 * sees it, while table and chain names are passed on as given. Driver errors from a change get a
 * prefix naming the step that failed; GetIptablesRules instead folds failures into an empty list.
 */
#include "internal/firewallMgmt/iptables_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/firewallMgmt/iptables_driver.h"
#include "internal/firewallMgmt/rule_words.h"

namespace zerla::firewallMgmt {

namespace {

// Gives the argument words for iptables or an error. The empty case needs its own check: with no
// words after the chain name, -A or -I would add a rule that matches every packet.
base::Result<std::vector<std::string>> CheckedWords(std::string_view rule) {
  auto words = SplitRuleWords(rule);
  if (!words) return words;
  if (words->empty()) return std::unexpected(base::Error("empty iptables rule"));
  if (auto ok = ValidateRuleValues(*words); !ok) {
    return std::unexpected(base::Wrap(ok.error(), fmt::format("iptables rule {:?}", rule)));
  }
  return words;
}

}  // namespace

base::Result<void> iptablesRuleInternal(std::string_view action, std::string_view table,
                                        std::string_view chain, std::string_view rule) {
  auto driver = IptablesDriver::Create();
  if (!driver) return std::unexpected(driver.error());
  // Decided before the rule is parsed, so an unknown action succeeds even with a malformed rule.
  // It still fails when iptables is not installed, because the driver comes first.
  if (action != "add" && action != "insertfirst" && action != "delete") return {};
  auto words = CheckedWords(rule);
  if (!words) return std::unexpected(words.error());
  if (action == "add") {
    if (auto ok = driver->AppendUnique(table, chain, *words); !ok) {
      return std::unexpected(base::Errorf("failed to add iptables rule: {}", ok.error()));
    }
  } else if (action == "insertfirst") {
    if (auto ok = driver->InsertFirstUnique(table, chain, *words); !ok) {
      return std::unexpected(base::Errorf("failed to insert iptables rule: {}", ok.error()));
    }
  } else if (auto ok = driver->DeleteIfExists(table, chain, *words); !ok) {
    return std::unexpected(base::Errorf("failed to delete iptables rule: {}", ok.error()));
  }
  return {};
}

base::Result<void> iptablesRuleAtInternal(std::string_view table, std::string_view chain,
                                          std::string_view rule, size_t index) {
  auto driver = IptablesDriver::Create();
  if (!driver) return std::unexpected(driver.error());
  auto words = CheckedWords(rule);
  if (!words) return std::unexpected(words.error());
  // index counts from 0 and iptables from 1: index 0 becomes position 1, and in a chain of three
  // rules index 3 becomes position 4, just past the last one.
  if (auto ok = driver->InsertAt(table, chain, index + 1, *words); !ok) {
    return std::unexpected(base::Errorf("failed to insert iptables rule: {}", ok.error()));
  }
  return {};
}

// A listing of one "-N" line and two "-A" lines gives 2, which is also the index at which
// iptablesRuleAtInternal puts a rule at the end. A missing chain is an error, not 0.
base::Result<size_t> iptablesRuleCount(std::string_view table, std::string_view chain) {
  auto driver = IptablesDriver::Create();
  if (!driver) return std::unexpected(driver.error());
  auto lines = driver->List(table, chain);
  if (!lines) return std::unexpected(lines.error());
  // Besides one "-A" line per rule, -S prints the chain's "-N" or "-P" line.
  return static_cast<size_t>(std::count_if(
      lines->begin(), lines->end(), [](const std::string& l) { return l.starts_with("-A "); }));
}

base::Result<void> iptablesChainInternal(std::string_view action, std::string_view table,
                                         std::string_view chain) {
  auto driver = IptablesDriver::Create();
  if (!driver) {
    return std::unexpected(base::Errorf("failed to create iptables instance: {}", driver.error()));
  }
  if (action == "add") {
    // -N would fail on an existing chain, so this check is what lets "add" be repeated.
    auto exists = driver->ChainExists(table, chain);
    if (!exists) {
      return std::unexpected(base::Errorf("failed to check if chain exists: {}", exists.error()));
    }
    if (*exists) return {};
    if (auto ok = driver->NewChain(table, chain); !ok) {
      return std::unexpected(
          base::Errorf("failed to create new chain {} in table {}: {}", chain, table, ok.error()));
    }
  } else if (action == "clear") {
    if (auto ok = driver->ClearChain(table, chain); !ok) {
      return std::unexpected(
          base::Errorf("failed to flush chain {} in table {}: {}", chain, table, ok.error()));
    }
  } else if (action == "delete") {
    // Makes deleting a missing chain a success. Jumps to the chain are not removed here; one that
    // remains makes the delete fail.
    auto exists = driver->ChainExists(table, chain);
    if (!exists) {
      return std::unexpected(base::Errorf("failed to check if chain exists: {}", exists.error()));
    }
    if (!*exists) return {};
    if (auto ok = driver->DeleteChain(table, chain); !ok) {
      return std::unexpected(
          base::Errorf("failed to delete chain {} in table {}: {}", chain, table, ok.error()));
    }
  }
  return {};
}

std::vector<std::string> GetIptablesRules(std::string_view table, std::string_view chain) {
  auto driver = IptablesDriver::Create();
  if (!driver) return {};
  auto lines = driver->List(table, chain);
  // An existing chain lists at least its own "-N" or "-P" line, so an empty result points to a
  // failure and not to a chain without rules.
  if (!lines) return {};
  return std::move(*lines);
}

}  // namespace zerla::firewallMgmt
