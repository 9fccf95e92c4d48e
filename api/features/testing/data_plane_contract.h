#pragma once

// What every DataPlaneOperations does alike, as rows that run in order on one subject over a
// fresh store in a process with no plane yet: each row leaves what the next expects. The unit
// tests run it against RecordingDataPlane, the namespace tests against the real plane, so the
// fake cannot drift from what the handlers meet in the daemon.

#include <string_view>

#include "api/features/data_plane_operations.h"

namespace zerla::features::testing {

// A peer ID no node of the test has.
inline constexpr std::string_view kContractPeer =
    "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";

// Runs every row on `ops`, each under its name; a fatal failure ends the run.
void RunDataPlaneContract(DataPlaneOperations& ops);

}  // namespace zerla::features::testing
