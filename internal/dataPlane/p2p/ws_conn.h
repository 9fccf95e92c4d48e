#pragma once

// WebSocketConn: the server side of one WebSocket subscriber of a feed. All of its socket work
// runs on a task of its own, so the feed's writer and the subscriber's reader never share the
// stream across threads, and a write can be given up without waiting for the peer.
// Threading: every member is thread-safe. WriteText blocks for at most its limit;
// ReadUntilClosed until the peer goes, Close is called, or its context ends.
// Ownership: shared by the feed's hub and the subscriber's handler; the last owner joins the task.

#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/p2p/stack_names.h"

namespace zerla::p2p {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

class WebSocketConn {
 public:
  // Answers `upgrade`, the WebSocket upgrade request read from `socket` (a connected TCP socket),
  // and takes the socket over. A request that is no upgrade, or a failed answer, is an error and
  // the socket is closed.
  [[nodiscard]] static base::Result<std::shared_ptr<WebSocketConn>> Accept(
      base::UniqueFd socket, const UpgradeRequest& upgrade);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Sends `message` as one text message. Fails at once once the connection is closed; a write
  // still unfinished after `limit` on `clock` closes the connection and fails.
  [[nodiscard]] base::Result<void> WriteText(std::string message, base::Clock& clock,
                                             base::Duration limit);
  // Returns once reading has failed (the peer went away or sent a close) or Close was called,
  // either of which closes the connection; or once `ctx` is done.
  void ReadUntilClosed(const base::Context& ctx);
  // Closes the TCP connection without a closing handshake. Idempotent.
  void Close();
  [[nodiscard]] bool IsClosed() const;

 private:
  struct Impl;
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zerla::p2p
