#pragma once

// WebSocketConn: the server side of one WebSocket connection: a subscriber of a feed, or a
// client whose messages are read (the web terminal). All of its socket work runs on a task of its
// own, so the writer and the reader never share the stream across threads, and a write can be
// given up without waiting for the peer.
// Threading: every member is thread-safe. The writes block for at most their limit; Read and
// ReadUntilClosed until a message comes, the peer goes, Close is called, or their context ends.
// Ownership: shared by the feed's hub and the subscriber's handler; the last owner joins the task.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace zerla::util {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct WebSocketOptions {
  // A larger message from the client ends the connection instead of growing a buffer.
  size_t max_message = 4096;
  // How many received messages wait for Read. Without it (0) messages are read and dropped,
  // only to notice the client leaving: a feed's subscribers only listen. With it, a client whose
  // messages are not taken is no longer read from until Read takes one.
  size_t queued_messages = 0;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocketConn {
 public:
  // Answers `upgrade`, the WebSocket upgrade request read from `socket` (a connected TCP socket),
  // and takes the socket over. A request that is no upgrade, or a failed answer, is an error and
  // the socket is closed.
  [[nodiscard]] static base::Result<std::shared_ptr<WebSocketConn>> Accept(
      base::UniqueFd socket, const UpgradeRequest& upgrade, WebSocketOptions options = {});
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Sends `message` as one text message. Fails at once once the connection is closed; a write
  // still unfinished after `limit` on `clock` closes the connection and fails.
  [[nodiscard]] base::Result<void> WriteText(std::string message, base::Clock& clock,
                                             base::Duration limit);
  // The same for one binary message.
  [[nodiscard]] base::Result<void> WriteBinary(std::string message, base::Clock& clock,
                                               base::Duration limit);
  // The next message the client sent, text or binary, in order. Fails with "websocket
  // connection closed" once the connection is closed and every queued message was taken, or
  // with ctx's cause. Only with WebSocketOptions::queued_messages.
  [[nodiscard]] base::Result<WebSocketMessage> Read(const base::Context& ctx);
  // Returns once reading has failed (the peer went away or sent a close) or Close was called,
  // either of which closes the connection; or once `ctx` is done.
  void ReadUntilClosed(const base::Context& ctx);
  // Closes the TCP connection without a closing handshake. Idempotent.
  void Close();
  [[nodiscard]] bool IsClosed() const;

 private:
  struct Impl;
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  [[nodiscard]] base::Result<void> Write(std::string message, bool binary, base::Clock& clock,
                                         base::Duration limit);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zerla::util
