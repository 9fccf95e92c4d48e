#include "quic/connection.h"

#include "quic/internal/qerr/errors.h"

namespace quic {

base::Error ToError(errCloseForRecreating e) {
  std::string text = e.Error();
  return base::Error::WithCauses(e, std::move(text), {qerr::ErrNetClosed()});
}

}  // namespace quic
