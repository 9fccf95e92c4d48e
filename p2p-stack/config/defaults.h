#pragma once
// Building a node: New fills in what the caller's options left unset (FillDefaults), then builds
// the node; NewWithoutDefaults builds from the caller's options alone. The default option values
// are made once at first use and never change; each builds a fresh component every time it is
// applied, so no two nodes share one.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "p2p-stack/config/options.h"

namespace p2p {

// A fresh record, `opts` and then FillDefaults applied, the node built and started. The first
// refusal is returned unchanged and nothing is built.
[[nodiscard]] base::Result<std::shared_ptr<host::Host>> New(std::vector<Option> opts);
// As New without the defaults.
[[nodiscard]] base::Result<std::shared_ptr<host::Host>> NewWithoutDefaults(
    const std::vector<Option>& opts);

// Walks the defaults table in order, each test read on the record as it is at that moment; a
// failure ends the walk and closes the resource manager, connection manager and peerstore the
// walk itself built, which leave the record again.
[[nodiscard]] const Option& FillDefaults();
// Muxer "/yamux/1.0.0" with the default yamux settings.
[[nodiscard]] const Option& DefaultYamuxMuxer();

// The TLS and Noise secure channels in the form Security takes.
[[nodiscard]] const config::SecurityCtor& TLSSecurity();
[[nodiscard]] const config::SecurityCtor& NoiseSecurity();

// One entry of the defaults table: `option` is applied when `applies` holds.
struct DefaultOption {
  const char* name;
  std::function<bool(const config::Config&)> applies;
  Option option;
};
// The thirteen entries, in the order FillDefaults walks them.
[[nodiscard]] const std::vector<DefaultOption>& Defaults();
// FillDefaults over `table`; reachable so that a test can end the table with a failing entry.
[[nodiscard]] base::Result<void> fillDefaults(config::Config& cfg,
                                              std::span<const DefaultOption> table);

}  // namespace p2p
