#include "internal/dataPlane/p2p/hole_punch_event.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/logger/log_entery.h"

namespace zerla::p2p {

std::string HolePunchEvent::MarshalJSON() const {
  // Cut to whole seconds, the formatter writes no fraction.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(TimeStamp);
  nlohmann::ordered_json json{{"peer_id", PeerId},
                              {"mechanism", Mechanism},
                              {"event_type", EventType},
                              {"msg", Msg},
                              {"timestamp", logger::FormatRFC3339Nano(seconds)}};
  // A text that is not UTF-8 is mended, not thrown on: a peer can put anything in its name.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zerla::p2p
