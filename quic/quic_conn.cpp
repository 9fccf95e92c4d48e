/*
 * Gives the error of a connection that is being recreated its general form, and holds the two
 * replaceable functions that construct connections.
 */
#include "quic/quic_conn.h"

#include <utility>

#include "quic/connection.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

base::Error ToError(errCloseForRecreating e) {
  std::string text = e.Error();
  // Names the closed-network error as a cause, so the result carries it along with e, its packet
  // number and version.
  return base::Error::WithCauses(e, std::move(text), {qerr::ErrNetClosed()});
}

// The real constructors; tests of the Transport and the server replace them.
newConnectionFunc& newConnection =
    *new newConnectionFunc([](serverConnArgs args) -> base::Result<std::shared_ptr<quicConn>> {
      auto c = connection::newServerConnection(std::move(args));
      if (!c) return std::unexpected(c.error());
      return std::shared_ptr<quicConn>(std::move(*c));
    });
// Never freed, so the function stays callable while static objects are destroyed at exit.
newClientConnectionFunc& newClientConnection = *new newClientConnectionFunc(
    [](clientConnArgs args) -> base::Result<std::shared_ptr<quicConn>> {
      auto c = connection::newClientConnection(std::move(args));
      if (!c) return std::unexpected(c.error());
      return std::shared_ptr<quicConn>(std::move(*c));
    });

}  // namespace quic
