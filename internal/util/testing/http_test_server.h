#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/unique_fd.h"

namespace zerla::util::testing {

// A small HTTP/1.1 server on 127.0.0.1 for tests of clients: one thread, one request per
// connection, bodies by Content-Length. Stops and joins when dropped.
class HTTPTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
  };
  struct Response {
    int status = 200;
    std::string body;
  };
  // Answers one request; nullopt keeps the connection open without answering, until the server
  // stops, for tests of client time-outs.
  using Handler = std::function<std::optional<Response>(const Request&)>;

  explicit HTTPTestServer(Handler handler);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  [[nodiscard]] uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  [[nodiscard]] std::string URL(const std::string& path) const;
  // Every request received so far, in order.
  [[nodiscard]] std::vector<Request> Requests() const;

 private:
  void Serve();
  std::optional<Request> ReadRequest(int fd);

  Handler handler_;
  base::UniqueFd listener_;
  base::UniqueFd stop_;  // eventfd: written once to stop the thread
  uint16_t port_ = 0;
  mutable base::Mutex mu_;
  std::vector<Request> requests_;
  std::vector<base::UniqueFd> held_;
  std::thread thread_;
};

}  // namespace zerla::util::testing
