/*
 * Turns the current control plane's state into the JSON answer of the status route. A request runs
 * the status source that the route owns; CurrentStatus, the default source, reads the plane and
 * maps each link through NeighborOf, and GetStatus then sends either the record or the failure
 * text. The to_json overloads fix the names and order of the keys in the answer.
 */
#include "api/features/controlplane/status.h"

#include "api/features/answer.h"
#include "internal/controller/control_plane.h"

namespace zerla::features::controlplane {
namespace {

// A missing key and a value of the wrong type both give the fallback, so one odd field cannot fail
// the whole report. Numbers do convert among themselves: 12.9 read as int64_t gives 12.
template <typename T>
T Field(const nlohmann::json& record, const char* key, T fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// One link record of the plane's status query, by the peer ID it is kept under.
NeighborStatus NeighborOf(const std::string& id, const nlohmann::json& link) {
  // The rates come from the per-second keys, not from the record's own "tx" and "rx": a link with
  // tx 9000 and tx_per_sec 800 is reported with tx 800.
  return {.id = id,
          .status = Field<std::string>(link, "status", ""),
          .tx = Field<int64_t>(link, "tx_per_sec", 0),
          .rx = Field<int64_t>(link, "rx_per_sec", 0),
          .latency = Field<double>(link, "latency", 0),
          .jitter = Field<double>(link, "jitter", 0),
          .protocol = Field<std::string>(link, "protocol", ""),
          .endpoint = Field<std::string>(link, "endpoint", ""),
          .tunnel_ip = Field<std::string>(link, "tunnel_ip", "")};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NodeStatus& r) {
  j = nlohmann::ordered_json{{"status", r.status}};
}

void to_json(nlohmann::ordered_json& j, const NeighborStatus& r) {
  j = nlohmann::ordered_json{{"id", r.id},
                             {"status", r.status},
                             {"tx", r.tx},
                             {"rx", r.rx},
                             {"latency", r.latency},
                             {"jitter", r.jitter},
                             {"protocol", r.protocol},
                             {"endpoint", r.endpoint},
                             {"tunnel_ip", r.tunnel_ip}};
}

void to_json(nlohmann::ordered_json& j, const StatusOutput& r) {
  // The nested node and neighbour values are converted by the overloads above, which are found
  // because they share their types' namespace.
  j = nlohmann::ordered_json{{"id", r.id},
                             {"is_provision", r.is_provision},
                             {"node_status", r.node_status},
                             {"neighbor_status", r.neighbor_status},
                             {"status", r.status}};
}

StatusOutput CurrentStatus() {
  StatusOutput out{.status = true};
  // Holding the shared pointer keeps this plane alive until the report is done, even if another
  // becomes current meanwhile.
  std::shared_ptr<controller::ControlPlane> plane = controller::CurrentControlPlane();
  if (!plane) return out;
  out.is_provision = !plane->AgentIP().empty();
  out.node_status.status = plane->HasUserspaceTunDev();
  if (!out.node_status.status) return out;  // a stopped plane lists no neighbours
  // Kept in a named value because items() only refers to the object it walks and would dangle on a
  // temporary.
  const nlohmann::json links = plane->EventGetStatus(nullptr);
  if (!links.is_object()) return out;
  for (const auto& [id, link] : links.items()) {
    if (link.is_object()) out.neighbor_status.push_back(NeighborOf(id, link));
  }
  return out;
}

void GetStatus(webServer::RequestContext& rc, const StatusFn& status) {
  const StatusOutput out = status();
  if (!out.status) return AnswerError(rc, kStatusUnavailable);
  Answer(rc, out);
}

void RegisterControlPlaneRoutes(webServer::RouteGroup group, StatusFn status) {
  // Calling an empty std::function would throw on the first request, so the default is put in
  // before the lambda takes ownership.
  if (!status) status = CurrentStatus;
  group.GET("/status",
            [status = std::move(status)](webServer::RequestContext& rc) { GetStatus(rc, status); });
}

}  // namespace zerla::features::controlplane
