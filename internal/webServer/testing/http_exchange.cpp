/*
 * Sends raw bytes to a server over TCP, builds and parses HTTP/1.1 text, and can also hand a
 * request straight to an engine with no socket. On the network path, text from RequestText goes
 * through Exchange, which opens its socket with Connect, and the bytes that come back go to
 * ParseResponse. Handle takes a request such as MakeRequest builds and skips those steps. No state
 * is kept between calls.
 */
#include "internal/webServer/testing/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "base/unique_fd.h"

namespace zerla::webServer::testing {

base::UniqueFd Connect(const std::string& ip, int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  // A failed connect gives an empty descriptor, which Exchange turns into an empty string and
  // ParseResponse then into status 0.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

bool ClosedWithin(int fd, base::Duration watchdog) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog).count();
  if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
  char c;
  // One byte is read to tell a close from data: 0 is the end of the stream, an error counts as
  // closed too, and 1 means unread data was waiting, so drain a response before asking.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string Exchange(int port, std::string_view bytes, bool half_close, base::Duration watchdog,
                     const std::string& ip) {
  base::UniqueFd fd = Connect(ip, port);
  if (!fd) return "";
  for (size_t done = 0; done < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a closed
    // connection return an error instead of raising SIGPIPE, which would by default end the
    // process.
    const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a refused request
    done += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd.get(), SHUT_WR);
  std::string out;
  const auto watchdog_ms = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog).count();
  while (true) {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    // The wait starts anew before each read, so the watchdog limits one silence and not the length
    // of the whole exchange.
    if (::poll(&p, 1, static_cast<int>(watchdog_ms)) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

RawResponse ParseResponse(std::string_view raw) {
  RawResponse response;
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) return response;
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" gives 404.
  response.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string_view head = raw.substr(0, head_end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      // A repeated header keeps its last value.
      response.headers[name] = std::string(value);
    }
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  std::string_view body = raw.substr(head_end + 4);
  if (auto it = response.headers.find("content-length"); it != response.headers.end()) {
    // Bytes beyond Content-Length, such as a second response, are cut off; substr clamps, so a
    // truncated body is kept as it is.
    body = body.substr(0, std::stoul(it->second));
  }
  response.body = std::string(body);
  return response;
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view headers,
                        std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(headers);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

Response Handle(const Engine& engine, const Request& request, const Peer& peer) {
  RequestContext rc(request, peer, base::Background());
  engine.Handle(rc);
  return rc.Res();
}

Request MakeRequest(boost::beast::http::verb method, std::string_view target,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                    std::string body) {
  Request request{method, std::string(target), 11};
  for (const auto& [name, value] : headers) {
    // set replaces a field of the same name, so the last of two equal names wins.
    request.set(boost::beast::string_view(name.data(), name.size()),
                boost::beast::string_view(value.data(), value.size()));
  }
  request.body() = std::move(body);
  return request;
}

}  // namespace zerla::webServer::testing
