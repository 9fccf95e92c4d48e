/*
 * Builds a connected client and server over loopback for tests, and offers helpers that wait for a
 * close or open a stream. Setup runs in order: sockets, listener, dial, accept. Failures are
 * reported through ADD_FAILURE, which doesn't stop the test, so each one also returns early and
 * leaves the caller with a null pointer or nullopt to check for.
 */
#include "quic/http3/testing/quic_pair.h"

#include <gtest/gtest.h>

#include "quic/internal/qerr/errors.h"

namespace quic::http3::testing {

base::Context WatchdogContext() { return base::WithTimeout(base::Background(), kWatchdog).first; }

QUICPair::QUICPair(const Config& conf) : conf_(conf) {
  // Port 0 lets the system pick a free port, so that tests running side by side don't collide; the
  // client dials whatever LocalAddr() reports.
  auto server_socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  auto client_socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  if (!server_socket || !client_socket) {
    ADD_FAILURE() << "no loopback socket";
    return;
  }
  serverTransport_.Conn = *server_socket;
  clientTransport_.Conn = *client_socket;
  auto listener = serverTransport_.Listen(&tls_.server, &conf_);
  if (!listener) {
    ADD_FAILURE() << listener.error();
    return;
  }
  listener_ = *listener;
  auto dialled =
      clientTransport_.Dial(WatchdogContext(), (*server_socket)->LocalAddr(), &tls_.client, &conf_);
  if (!dialled) {
    ADD_FAILURE() << dialled.error();
    return;
  }
  auto accepted = listener_->Accept(WatchdogContext());
  if (!accepted) {
    ADD_FAILURE() << accepted.error();
    return;
  }
  // Both members are set only here, so after any failed step they are null together.
  client = *dialled;
  server = std::make_shared<recordingConn>(*accepted);
}

QUICPair::~QUICPair() {
  // Either pointer can be null when the constructor gave up early.
  if (client) (void)client->CloseWithError(0, "");
  if (listener_) (void)listener_->Close();
}

std::optional<std::pair<uint64_t, std::string>> awaitApplicationClose(Connection& conn) {
  const base::Context ctx = conn.Context();
  // A context without a done event can't be waited on, so it counts as still open.
  if (ctx.DoneEvent() == nullptr || !ctx.DoneEvent()->WaitFor(kWatchdog)) {
    ADD_FAILURE() << "connection still open";
    return std::nullopt;
  }
  // Only an application close matches; a connection that ended for another reason, such as a
  // transport error, fails the test.
  const auto* app = ctx.Cause().As<qerr::ApplicationError>();
  if (app == nullptr) {
    ADD_FAILURE() << "closed by " << ctx.Cause();
    return std::nullopt;
  }
  return std::pair(app->ErrorCode, app->ErrorMessage);
}

std::shared_ptr<SendStream> openUniWith(Connection& conn, base::ByteSpan data) {
  auto stream = conn.OpenUniStream();
  if (!stream) {
    ADD_FAILURE() << stream.error();
    return nullptr;
  }
  IOResult put = (*stream)->Write(data);
  if (put.err) {
    ADD_FAILURE() << *put.err;
    return nullptr;
  }
  return *stream;
}

}  // namespace quic::http3::testing
