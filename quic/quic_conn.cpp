#include "quic/quic_conn.h"

namespace quic {

// Set to the real constructors by the connection's own translation unit.
newConnectionFunc newConnection;
newClientConnectionFunc newClientConnection;

}  // namespace quic
