/*
 * Turns a link record into a JSON object that carries all eleven fields, even those that are zero
 * or empty, so readers can rely on the keys being present.
 */
#include "model/controllerModel/link_status.h"

namespace zerla::controllerModel {

void to_json(nlohmann::json& json, const LinkStatus& status) {
  json = {{"tx", status.Tx},
          {"rx", status.Rx},
          {"tx_per_sec", status.TxPerSec},
          {"rx_per_sec", status.RxPerSec},
          {"latency", status.Latency},
          {"jitter", status.Jitter},
          {"status", status.Status},
          {"protocol", status.Protocol},
          {"endpoint", status.EndPoint},
          {"tunnel_ip", status.TunnelIP},
          {"device_name", status.DeviceName}};
}

}  // namespace zerla::controllerModel
