/*
 * Runs verification, repair and the watchdog loop against a real packet filter inside a network
 * namespace, with time under the test's control. A test damages the filter by hand, advances the
 * manual clock to wake the sleeping code, then waits until the expected number of timers is
 * pending before it looks at the result. That timer count is the synchronisation point: one timer
 * means only the watchdog sleeps, two mean a report is also waiting for the controller flag.
 * Advancing before the sleeper has set its timer would break this scheme.
 */
#include "internal/firewallMgmt/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/task.h"
#include "base/testing/assert_ok.h"
#include "base/testing/netns.h"
#include "internal/firewallMgmt/base_chain.h"
#include "internal/firewallMgmt/reapply.h"
#include "internal/firewallMgmt/testing/host_filter.h"
#include "internal/firewallMgmt/verify.h"

namespace zerla::firewallMgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace zerla::firewallMgmt::testing;

// A limit in real time on waiting for the other thread, unrelated to the manual clock; it is
// reached only when something hangs.
constexpr base::Duration kRealWatchdog = base::seconds(30);

// The HTTPS port 443 and tunnel port 4000 reappear in the rules that the tests below delete, so
// changing them here means changing those rules too.
const configModel::ConfigOutput kRuntime{.MgmtPortHttp = "80",
                                         .MgmtPortHttps = "443",
                                         .ControlPlaneTunPort = "4000",
                                         .DataPlaneTunPort = "5000"};

// Owns everything the watchdog thread points to: engine, clock, controller flag and report
// counter. Tests keep the task in a local variable of the namespace body, so it is destroyed
// before these members.
class WatchdogNetnsTest : public ::testing::Test {
 protected:
  // A fatal assertion inside `body` leaves only that function, and one in here leaves only
  // InNetns.
  void InNetns(const std::function<void()>& body) {
    auto ns = netns_.AddNamespace("watchdog");
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    auto ran = netns_.Run(*ns, body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  }

  // Starts the watchdog on a thread of the caller's namespace, with a fake controller link that
  // counts reports; returns once the first verification passed and the watchdog sleeps.
  std::unique_ptr<base::Task> StartWatchdog() {
    WatchdogOptions options{.engine = &engine_,
                            .clock = &clock_,
                            .controller_connected = &connected_,
                            .save_to_controller = [this]() -> base::Result<void> {
                              // Counted before the event fires, so a test woken by the event
                              // already sees this report in `reports_`.
                              ++reports_;
                              reported_.Fire();
                              return {};
                            }};
    auto task = std::make_unique<base::Task>(
        [options](const base::Context& ctx) { RunFirewallWatchdog(ctx, options); },
        base::TaskOptions{.name = "fw-watchdog"});
    // The reporter waits on its signal without a timer, so the one timer belongs to the watchdog.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(clock_.AwaitTimers(1, kRealWatchdog));
    return task;
  }

  RuleEngine engine_;
  base::ManualClock clock_;
  std::atomic<bool> connected_{false};
  std::atomic<int> reports_{0};
  base::Event reported_;
  base::testing::NetnsFixture netns_;
};

TEST_F(WatchdogNetnsTest, VerificationNamesEveryMissingItem) {
  InNetns([&] {
    // With nothing tracked there is nothing to miss, so verification passes.
    EXPECT_TRUE(VerifyAllTrackedRules(engine_).all_present);

    MakeFw4();
    ASSERT_OK(engine_.IptablesChain("add", "filter", "ZERLAAGENT"));
    ASSERT_OK(engine_.IptablesRule("add", "filter", "ZERLAAGENT", "-i lo -j ACCEPT"));
    ASSERT_OK(engine_.NftablesChain("add", "inet", "fw4", "ZERLAAGENT"));
    ASSERT_OK(engine_.NftablesRule("add", "inet", "fw4", "ZERLAAGENT", "-i lo -j ACCEPT"));
    EXPECT_TRUE(VerifyAllTrackedRules(engine_).all_present);

    // The chain has to be emptied first, as iptables refuses to delete a chain that still holds
    // rules. On the nftables side, deleting the table takes its chain and rule along.
    Iptables({"-F", "ZERLAAGENT"});
    Iptables({"-X", "ZERLAAGENT"});
    Nft({"delete", "table", "inet", "fw4"});
    const Verification verified = VerifyAllTrackedRules(engine_);
    EXPECT_FALSE(verified.all_present);
    // An exact order can be expected because there is a single item of each kind, and the kinds
    // are checked in a fixed order.
    EXPECT_THAT(verified.missing, ElementsAre("iptables chain filter:ZERLAAGENT",
                                              "iptables rule filter:ZERLAAGENT:-i lo -j ACCEPT",
                                              "nftables chain inet:fw4:ZERLAAGENT",
                                              "nftables rule inet:fw4:ZERLAAGENT:-i lo -j ACCEPT"));
  });
}

TEST_F(WatchdogNetnsTest, RestoresAHandDeletedRuleAtTheHeadAndThenReports) {
  InNetns([&] {
    ASSERT_OK(AddRulesToTables(engine_, kRuntime));
    const std::vector<std::string> chain = IptablesRules("ZERLAAGENT");
    auto watchdog = StartWatchdog();

    Iptables({"-D", "ZERLAAGENT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j",
              "ACCEPT"});
    Iptables({"-D", "INPUT", "-j", "ZERLAAGENT"});
    // This foreign rule now heads INPUT. The restored jump must land above it, so appending the
    // jump at the end would fail the check below.
    Iptables({"-I", "INPUT", "1", "-i", "eth9", "-j", "DROP"});
    clock_.Advance(kWatchInterval);
    // Repaired; the watchdog pauses and the reporter polls the controller flag.
    ASSERT_TRUE(clock_.AwaitTimers(2, kRealWatchdog));
    EXPECT_EQ(IptablesRules("ZERLAAGENT"), chain);
    EXPECT_THAT(IptablesRules("INPUT"),
                ElementsAre("-A INPUT -j ZERLAAGENT", "-A INPUT -i eth9 -j DROP"));
    // The flag is still false, so the reporter keeps polling and has sent nothing.
    EXPECT_EQ(reports_, 0);

    // Watching goes on while the report waits for the controller; the second repair is covered
    // by the same report.
    Iptables({"-D", "ZERLAAGENT", "-p", "udp", "-m", "udp", "--dport", "5353", "-j", "ACCEPT"});
    // The repair pause and the controller poll both last one second, so this step wakes both
    // threads: the watchdog finds the second deletion, while the reporter reads false again and
    // sets a new timer.
    clock_.Advance(kPauseAfterRepair);
    ASSERT_TRUE(clock_.AwaitTimers(2, kRealWatchdog));
    EXPECT_EQ(IptablesRules("ZERLAAGENT"), chain);

    // Set before the clock moves, so that the poll woken by the next line reads true.
    connected_ = true;
    clock_.Advance(kConnectedPoll);
    ASSERT_TRUE(reported_.WaitFor(kRealWatchdog));
    // Back to watching: one report, no further repair.
    ASSERT_TRUE(clock_.AwaitTimers(1, kRealWatchdog));
    // One more full watch round: a leftover signal or a needless repair would show up as a second
    // report or a second timer.
    clock_.Advance(kWatchInterval);
    ASSERT_TRUE(clock_.AwaitTimers(1, kRealWatchdog));
    EXPECT_EQ(reports_, 1);
  });
}

// Three rules of one chain deleted, one from the head and two from the middle: each comes back
// at its own place, on both back-ends.
TEST_F(WatchdogNetnsTest, SeveralDeletedRulesOfOneChainReturnInTheirOrder) {
  struct Case {
    const char* name;
    bool nftables;
    // One command per deletion: the argument list for iptables, or a single element with the rule
    // as nft lists it.
    std::vector<std::vector<std::string>> deletions;
  };
  const Case cases[] = {
      {"iptables",
       false,
       {{"-D", "ZERLAAGENT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
        {"-D", "ZERLAAGENT", "-p", "tcp", "-m", "tcp", "--dport", "443", "-j", "ACCEPT"},
        {"-D", "ZERLAAGENT", "-p", "udp", "-m", "udp", "--dport", "4000", "-j", "ACCEPT"}}},
      {"nftables",
       true,
       {{"ct state established,related accept"},
        {"tcp dport 443 accept"},
        {"udp dport 4000 accept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetns([&] {
      if (c.nftables) MakeFw4();
      // A fresh engine per case keeps the rules tracked for one back-end out of the other's
      // repair.
      RuleEngine engine;
      ASSERT_OK(AddRulesToTables(engine, kRuntime));
      auto chain = [&] {
        return c.nftables ? NftRules("ZERLAAGENT") : IptablesRules("ZERLAAGENT");
      };
      const std::vector<std::string> before = chain();
      for (const auto& deletion : c.deletions) {
        if (c.nftables) {
          NftDeleteRule("ZERLAAGENT", deletion.front());
        } else {
          Iptables(deletion);
        }
      }
      // Proves that each deletion took effect; otherwise the comparison after the repair could
      // pass without any repair.
      ASSERT_EQ(chain().size(), before.size() - 3);
      ASSERT_OK(ReapplyTrackedRulesInternal(engine));
      // Comparing whole listings checks position as well as presence, so rules restored at the end
      // of the chain would fail.
      EXPECT_EQ(chain(), before);
    });
  }
}

TEST_F(WatchdogNetnsTest, RecreatesADeletedChainBeforeItsRules) {
  InNetns([&] {
    MakeFw4();
    ASSERT_OK(AddRulesToTables(engine_, kRuntime));
    const std::vector<std::string> input = NftRules("input");
    const size_t rules = NftRules("ZERLAAGENT").size();
    auto watchdog = StartWatchdog();

    // The flush removes the rules of "input" that jump to ZERLAAGENT; nft refuses to delete a
    // chain while a rule still refers to it.
    Nft({"flush", "chain", "inet", "fw4", "input"});
    Nft({"delete", "chain", "inet", "fw4", "ZERLAAGENT"});
    clock_.Advance(kWatchInterval);
    ASSERT_TRUE(clock_.AwaitTimers(2, kRealWatchdog));
    EXPECT_EQ(NftRules("ZERLAAGENT").size(), rules);
    // The jump can be restored only once its target chain exists again, so this equality also
    // shows that chains came before rules.
    EXPECT_EQ(NftRules("input"), input);
    EXPECT_TRUE(VerifyAllTrackedRules(engine_).all_present);
  });
}

TEST_F(WatchdogNetnsTest, RepairThatKeepsFailingGivesUpAfterItsAttempts) {
  InNetns([&] {
    MakeFw4();
    ASSERT_OK(engine_.NftablesChain("add", "inet", "fw4", "ZERLAAGENT"));
    // Without its table the chain cannot come back.
    Nft({"delete", "table", "inet", "fw4"});

    // Declared ahead of the task that writes to it, and read only after the task has finished.
    ReapplyOutcome outcome;
    base::Task repair(
        [&](const base::Context& ctx) { outcome = ReapplyTrackedRules(ctx, engine_, clock_); });
    // Between n attempts there are n - 1 waits, hence the start at 1. The last attempt is followed
    // by no delay, so the task then ends by itself.
    for (int wait = 1; wait < kReapplyAttempts; ++wait) {
      ASSERT_TRUE(clock_.AwaitTimers(1, kRealWatchdog));
      clock_.Advance(kReapplyRetryDelay);
    }
    ASSERT_TRUE(repair.WaitFor(kRealWatchdog));
    EXPECT_EQ(outcome.attempts, kReapplyAttempts);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_THAT(outcome.error->Message(),
                HasSubstr(fmt::format("failed to reapply rules after {} attempts: errors occurred "
                                      "while reapplying rules: Failed to reapply nftables chain "
                                      "inet:fw4:ZERLAAGENT - ",
                                      kReapplyAttempts)));
  });
}

TEST_F(WatchdogNetnsTest, FailedRepairBacksOffThenWatchesAgain) {
  InNetns([&] {
    MakeFw4();
    ASSERT_OK(engine_.NftablesChain("add", "inet", "fw4", "ZERLAAGENT"));
    Nft({"delete", "table", "inet", "fw4"});
    // The table is already gone, so the timer awaited in here is the first retry delay of a
    // running repair, not the regular watch interval.
    auto watchdog = StartWatchdog();
    // Advances first and waits second, because the first delay is already pending. The final round
    // waits for the back-off timer that follows the last failed attempt.
    for (int wait = 1; wait < kReapplyAttempts; ++wait) {
      clock_.Advance(kReapplyRetryDelay);
      ASSERT_TRUE(clock_.AwaitTimers(1, kRealWatchdog));
    }

    // The repair gave up; once the table is back, the next pass comes only after the back-off.
    MakeFw4();
    // After one failed repair the back-off is 5 s * (1 << 1) = 10 s. This step covers 5 s of it,
    // so the chain must still be missing although the table would now allow it.
    clock_.Advance(kWatchInterval);
    EXPECT_THAT(NftRules("ZERLAAGENT"), IsEmpty());
    EXPECT_FALSE(VerifyAllTrackedRules(engine_).all_present);
    // Completes the 10 s. The repair now succeeds, leaving the watchdog's pause and the reporter's
    // poll as the two timers.
    clock_.Advance(kWatchInterval);
    ASSERT_TRUE(clock_.AwaitTimers(2, kRealWatchdog));
    EXPECT_TRUE(VerifyAllTrackedRules(engine_).all_present);
  });
}

}  // namespace
}  // namespace zerla::firewallMgmt
