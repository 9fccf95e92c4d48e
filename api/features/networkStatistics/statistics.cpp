/*
 * Feeds traffic samples to a WebSocket client, one answer for each valid request. A message is
 * decoded with tight JSON limits, selects one of three process-wide series, and the newest samples
 * of it go back as JSON. One loop on the calling thread does all of this, so a connection's
 * requests are handled one after the other, in order. A message that does not decode is skipped,
 * while a failed read ends the feed.
 */
#include "api/features/networkStatistics/statistics.h"

#include <algorithm>

#include "internal/logger/logger.h"
#include "internal/util/bounded_json.h"
#include "internal/util/json.h"
#include "internal/util/ws_conn.h"

namespace zerla::features::networkStatistics {
namespace {

// {"iface": "…", "time_length": n} and little else.
constexpr util::JSONLimits kRequestLimits{.max_depth = 4, .max_values = 64};

const logger::EntryBuilder& Log() {
  static const auto log = logger::WithFields({{"module", "api"}, {"function", "statistics_ws"}});
  return log;
}

// The last `count` entries of `list`.
template <typename T>
void KeepLast(std::vector<T>& list, size_t count) {
  // The size check is needed because stepping back further than the list is long would leave its
  // range. With 500 entries and a count of 7, the first 493 go and the newest 7 stay.
  if (list.size() > count) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(count));
}

}  // namespace

std::optional<GetStatisticsInput> DecodeStatisticsInput(std::string_view message) {
  auto json = util::ParseBoundedJSON(message, kRequestLimits);
  if (!json || !json->is_object()) return std::nullopt;
  GetStatisticsInput input;
  // A missing key and an explicit null both keep the default; a value of another type rejects the
  // whole message.
  if (auto it = json->find("iface"); it != json->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    input.iface = it->get<std::string>();
  }
  if (auto it = json->find("time_length"); it != json->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // A number above INT64_MAX would turn negative as int64_t and so be taken for the default of
    // 300. Clamping keeps its meaning: 9223372036854775808 asks for everything there is.
    input.time_length = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX
                            ? INT64_MAX
                            : it->get<int64_t>();
  }
  return input;
}

network::TrafficSamples SelectTraffic(const GetStatisticsInput& input) {
  network::TrafficSamples out;
  if (input.iface.empty()) {
    out = network::WANTraffic().Snapshot();
  } else if (input.iface == "cp-tun0") {
    out = network::ControlPlaneTunTraffic().Snapshot();
  } else if (input.iface == "dp-tun0") {
    out = network::DataPlaneTunTraffic().Snapshot();
  }
  // From here the value is at least 1, so the cast to size_t cannot turn a negative number into a
  // huge one.
  const int64_t wanted = input.time_length > 0 ? input.time_length : kDefaultTimeLength;
  const auto count = static_cast<size_t>(wanted);
  // The three lists are cut by the same count, so that entries at one index still belong to the
  // same sample. Only this answer's lists shrink, not the series.
  KeepLast(out.time, count);
  KeepLast(out.tx, count);
  KeepLast(out.rx, count);
  out.status = true;
  return out;
}

std::string EncodeTraffic(const network::TrafficSamples& traffic) {
  return util::EncodeJSON(nlohmann::ordered_json{
      {"time", traffic.time}, {"tx", traffic.tx}, {"rx", traffic.rx}, {"status", traffic.status}});
}

void GetNetworkStatistics(base::UniqueFd socket, const webServer::Request& upgrade,
                          const base::Context& ctx, base::Clock& clock) {
  auto conn = util::WebSocketConn::Accept(
      std::move(socket), upgrade, {.max_message = kMaxRequestMessage, .queued_messages = 1});
  if (!conn) {
    Log().Debug("websocket upgrade failed: {}", conn.error().Message());
    return;
  }
  for (;;) {
    base::Result<util::WebSocketMessage> message = (*conn)->Read(ctx);
    // The only way out of the loop; closing the connection follows.
    if (!message) break;
    std::optional<GetStatisticsInput> input = DecodeStatisticsInput(message->data);
    if (!input) continue;
    (void)(*conn)->WriteText(EncodeTraffic(SelectTraffic(*input)), clock, kAnswerWriteLimit);
  }
  (*conn)->Close();
}

void RegisterNetworkRoutes(webServer::RouteGroup group, base::Clock& clock) {
  // The handler keeps a reference to `clock`, which must therefore outlive the routes.
  group.WebSocket(
      "/statistics/ws",
      [&clock](base::UniqueFd socket, const webServer::Request& upgrade, const base::Context& ctx) {
        GetNetworkStatistics(std::move(socket), upgrade, ctx, clock);
      });
}

}  // namespace zerla::features::networkStatistics
