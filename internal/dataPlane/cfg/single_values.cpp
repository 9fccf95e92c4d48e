/*
 * Reads and writes the settings that occupy one row of their own table. Writes check their value
 * where a rule exists, then go through Rewrite, which replaces the table and, for settings that
 * pass a fallback, updates row 1 if that fails. Reads mostly go through ReadFirst, which turns an
 * error into "no row", and each getter then supplies its default. Lists are kept as one joined
 * text.
 */
#include "internal/dataPlane/cfg/single_values.h"

#include <fmt/format.h>

#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/store_ops.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/database/handle.h"
#include "internal/database/single_row.h"

namespace zerla::cfg {
namespace {

// Stores `row` as the table's only row. When that fails and `fallback` is given, row 1 is
// updated with it instead.
template <database::Record R>
base::Result<void> Rewrite(R row, const std::vector<database::Assignment>& fallback = {}) {
  // `row` is moved away here, which is why the fallback has to bring its own copy of the values.
  auto rewritten = database::RewriteSingleRow(std::move(row));
  // Without a fallback the rewrite's own error is the answer.
  if (rewritten || fallback.empty()) return rewritten;
  // Row 1 is the one a rewrite inserts, so a table left over from an earlier write has it.
  auto updated = database::Database()->Update<R>("id = ?", {1}, fallback);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// The first row, or nothing when it cannot be read.
template <database::Record R>
std::optional<R> ReadFirst(bool migrate = true) {
  // The reason for a failure is dropped here; a caller that needs it must read as
  // ReadSecureOptionCfg does.
  auto row = database::ReadFirst<R>(migrate);
  if (!row) return std::nullopt;
  return std::move(*row);
}

}  // namespace

base::Result<void> UpdateSNAT(bool enable) {
  return Rewrite(SNATDB{.Enable = enable}, {{"enable", enable}});
}

bool GetSNAT() {
  auto row = ReadFirst<SNATDB>();
  return row ? row->Enable : false;
}

base::Result<void> UpdateMTU(int64_t mtu) { return Rewrite(MTUDB{.MTU = mtu}, {{"mtu", mtu}}); }

int64_t GetMTU() {
  auto row = ReadFirst<MTUDB>();
  return row ? row->MTU : kDefaultMTU;
}

base::Result<void> UpdateTunnelMode(std::string_view mode) {
  // Checked before the store is touched, so a refused mode leaves the previous one in place. The
  // comparison is exact: "HIGH_THROUGHPUT" is refused.
  if (mode != kHighThroughput && mode != kLowLatency) {
    return std::unexpected(base::Error(fmt::format(
        "invalid tunnel mode {:?}: want \"{}\" or \"{}\"", mode, kHighThroughput, kLowLatency)));
  }
  std::string text(mode);
  return Rewrite(TunnelModeDB{.Mode = text}, {{"mode", text}});
}

std::string GetTunnelMode() {
  auto row = ReadFirst<TunnelModeDB>();
  return row ? row->Mode : std::string(kHighThroughput);
}

base::Result<void> UpdateSecureOptionCfg(const SecureOption& option) {
  // Designated initialisers must follow the declaration order of their struct, and the row has the
  // relay switch before hole punching while SecureOption has them the other way round. The
  // fallback names columns, which for the boot switch differs from the JSON key.
  return Rewrite(SecureOptionDB{.DisableDataPlaneOnBoot = option.DisableDataPlaneOnBoot,
                                .DisableDHT = option.DisableDHT,
                                .DisableRelayTransport = option.DisableRelayTransport,
                                .DisableUDPHolePunch = option.DisableUDPHolePunch,
                                .DisableMDNSDiscover = option.DisableMDNSDiscover},
                 {{"disable_data_plane_on_boot", option.DisableDataPlaneOnBoot},
                  {"disable_dht", option.DisableDHT},
                  {"disable_relay_transport", option.DisableRelayTransport},
                  {"disable_udp_hole_punch", option.DisableUDPHolePunch},
                  {"disable_mdns_discover", option.DisableMDNSDiscover}});
}

SecureOption GetSecureOptionCfg() {
  // Covers a missing row and a failed read alike: either way DHT is off.
  return ReadSecureOptionCfg().value_or(SecureOption{.DisableDHT = true});
}

base::Result<SecureOption> ReadSecureOptionCfg() {
  auto db = database::Database();
  Migrate<SecureOptionDB>(*db);
  auto row = db->First<SecureOptionDB>();
  // Only the absence of a row means "never set"; other errors go to the caller, so it can tell a
  // broken store from an unset option.
  if (!row) {
    if (row.error().Is(database::ErrRecordNotFound())) return SecureOption{.DisableDHT = true};
    return std::unexpected(row.error());
  }
  return SecureOption{.DisableDataPlaneOnBoot = row->DisableDataPlaneOnBoot,
                      .DisableDHT = row->DisableDHT,
                      .DisableUDPHolePunch = row->DisableUDPHolePunch,
                      .DisableRelayTransport = row->DisableRelayTransport,
                      .DisableMDNSDiscover = row->DisableMDNSDiscover};
}

base::Result<void> UpdateRelayAddrs(const std::vector<std::string>& multi_addrs,
                                    int64_t rate_limit_mbps) {
  // With an empty list the rate is not checked, so clearing the relays with rate 0 succeeds.
  if (!multi_addrs.empty() && rate_limit_mbps < 1) {
    return std::unexpected(base::Error(
        fmt::format("invalid relay rate limit {} Mbit/s: want at least 1", rate_limit_mbps)));
  }
  return Rewrite(
      RelayAddrsDB{.MultiAddrs = JoinList(multi_addrs), .RateLimitMbps = rate_limit_mbps});
}

RelayAddrs GetRelayAddrs() {
  auto row = ReadFirst<RelayAddrsDB>();
  if (!row) return RelayAddrs{};
  return RelayAddrs{.multi_addrs = SplitList(row->MultiAddrs),
                    .rate_limit_mbps = row->RateLimitMbps};
}

base::Result<void> UpdateRouteSubnetToExit(const std::vector<std::string>& subnets) {
  return Rewrite(RouteSubnetToExitDB{.Subnet = JoinList(subnets)});
}

std::vector<std::string> GetRouteSubnetToExit() {
  // Without the migration a missing table makes the read fail, which ends as the empty list below.
  auto row = ReadFirst<RouteSubnetToExitDB>(/*migrate=*/false);
  if (!row) return {};
  return SplitList(row->Subnet);
}

}  // namespace zerla::cfg
