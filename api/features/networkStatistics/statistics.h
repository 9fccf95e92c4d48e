#pragma once

// The traffic feed: GET /statistics/ws of the group at /api/v1/network, a WebSocket on which
// each request message gets one answer, the last samples of one traffic series.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/unique_fd.h"
#include "internal/network/traffic.h"
#include "internal/webServer/engine.h"

namespace zerla::features::networkStatistics {

// Samples answered for a request that asks for none (0) or for a negative number.
inline constexpr int64_t kDefaultTimeLength = 300;
// A request is one small object; a larger message ends the feed.
inline constexpr size_t kMaxRequestMessage = 4096;
// An answer still unsent after this drops the client.
inline constexpr base::Duration kAnswerWriteLimit = base::seconds(5);

struct GetStatisticsInput {
  std::string iface{};      // "iface": "" the WAN, "cp-tun0" or "dp-tun0"
  int64_t time_length = 0;  // "time_length": samples
};

// The request in `message`, or nullopt when it is not one.
[[nodiscard]] std::optional<GetStatisticsInput> DecodeStatisticsInput(std::string_view message);

// The answer to `input`: the last samples of the series it names (none for an unknown name),
// `status` true.
[[nodiscard]] network::TrafficSamples SelectTraffic(const GetStatisticsInput& input);
[[nodiscard]] std::string EncodeTraffic(const network::TrafficSamples& traffic);

// Holds the calling thread until the client goes or `ctx` ends. Messages that are no request are
// ignored. `clock` times the answers' writes.
void GetNetworkStatistics(base::UniqueFd socket, const webServer::Request& upgrade,
                          const base::Context& ctx, base::Clock& clock = base::RealClock());

void RegisterNetworkRoutes(webServer::RouteGroup group, base::Clock& clock = base::RealClock());

}  // namespace zerla::features::networkStatistics
