/*
 * Builds log entries that carry their own copy of the operation name `fn`.
 */
#include "internal/controller/controlPlane/p2p/plane_log.h"

#include <string>

namespace zerla::controlPlane::p2p {

logger::EntryBuilder Log(std::string_view fn) {
  return logger::WithFields({{"module", "controlplane"}, {"fn", std::string(fn)}});
}

}  // namespace zerla::controlPlane::p2p
