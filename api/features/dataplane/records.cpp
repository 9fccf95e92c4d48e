/*
 * Builds the ordered JSON answers for services and exit nodes, replacing whatever the target held;
 * `status` stays last because ordered_json keeps insertion order.
 */
#include "api/features/dataplane/records.h"

namespace zerla::features::dataplane {

void to_json(nlohmann::ordered_json& j, const ServicesOutput& r) {
  j = nlohmann::ordered_json{{"services", r.services}, {"status", r.status}};
}

void to_json(nlohmann::ordered_json& j, const ExitNodeListOutput& r) {
  j = nlohmann::ordered_json{{"list", r.list}, {"status", r.status}};
}

}  // namespace zerla::features::dataplane
