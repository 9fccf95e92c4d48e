/*
 * Turns datagram failures into base::Error values.
 */
#include "quic/datagram_errors.h"

namespace quic {

base::Error ToError(DatagramTooLargeError e) {
  std::string message = e.Error();
  return base::Error(e, std::move(message));
}

const base::Error& ErrDatagramSupportDisabled() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const base::Error& err = *new base::Error("datagram support disabled");
  return err;
}

}  // namespace quic
