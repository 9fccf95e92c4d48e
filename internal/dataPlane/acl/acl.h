#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/dataPlane/acl/records.h"

namespace zerla::acl {

// The MAC access lists of the LAN. The black list names devices that bypass the tunnel, the
// white list the only devices that may use it; the mode says which list is in force. Lists and
// mode live in the database; while the data plane runs they are mirrored into the mangle
// chains "ZERLAAGENT-DP-ACL-BL" and "ZERLAAGENT-DP-ACL-WL", which give bypassing packets the
// mark that keeps them out of the tunnel table. Both chains always hold their full list; one
// jump from "PREROUTING" selects the mode.
//
// Called from management requests and the data plane's start and stop, on the callers' threads;
// the database and the rule engine serialise what they change. While the data plane is down the
// rule changes fail or find no chain: the stored change stays and the next Init applies it.

// The stored mode; kBlackList when none can be read.
[[nodiscard]] std::string GetMode();

// Stores `mode` ("input error" for anything but the two modes) and moves the jump to its chain.
[[nodiscard]] base::Result<void> SetMode(std::string_view mode);

// The entries of the list of `mode`, in stored order, with `status` true; an unreadable list or
// an unknown mode lists nothing.
[[nodiscard]] base::Result<ACLRulesOutput> List(std::string_view mode);

// Stores and applies `rules` one after the other. The mode and every MAC are checked first
// ("input error", "invalid mac address %q"), so that a bad text stores nothing. A MAC already
// in the list stops the call with "duplicate mac in the added rules", the entries before it
// staying stored and applied; a refused rule returns the rule engine's failure, its entry
// staying stored.
[[nodiscard]] base::Result<void> Add(std::string_view mode, std::span<const ACLRule> rules);

// Deletes the entries of `macs` from the list of `mode` for good and their rules; a MAC that is
// not listed changes nothing.
[[nodiscard]] base::Result<void> Delete(std::string_view mode, std::span<const std::string> macs);

// Builds both chains with every stored entry and the jump of the stored mode; adds nothing
// twice. Fails when a chain cannot be made or a list cannot be read.
[[nodiscard]] base::Result<void> Init();

// Removes the jumps and both chains ("failed to delete chain %s: %v"); the stored lists stay.
[[nodiscard]] base::Result<void> Close();

}  // namespace zerla::acl
