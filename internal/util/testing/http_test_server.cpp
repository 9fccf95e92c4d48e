/*
 * A small HTTP server for tests, on a loopback port the kernel picks. One thread runs Serve, which
 * takes connections one at a time: it reads a request, records it, asks the handler and writes the
 * answer. Handlers therefore run on that thread, not on the test's. The mutex guards the recorded
 * requests, and an event descriptor wakes the thread from either of its polls when the server is
 * destroyed.
 */
#include "internal/util/testing/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace zerla::util::testing {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a client that has gone away would end the test program with SIGPIPE.
    // send may also take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

HTTPTestServer::HTTPTestServer(Handler handler) : handler_(std::move(handler)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || !stop_ ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test HTTP server cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: Serve uses both descriptors, and a throw above must not leave a running thread
  // behind.
  thread_ = std::thread([this] { Serve(); });
}

HTTPTestServer::~HTTPTestServer() {
  // An eventfd write takes 8 bytes. The count is not read back, so the descriptor stays readable
  // for whichever poll comes next.
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string HTTPTestServer::URL(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HTTPTestServer::Request> HTTPTestServer::Requests() const {
  // Returns a copy made under the lock, as the server thread may still be appending.
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPTestServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    auto request = ReadRequest(conn.get());
    if (!request) continue;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so unanswered requests are listed too.
      requests_.push_back(*request);
    }
    std::optional<Response> response = handler_(*request);
    if (!response) {
      // Keeps the socket open; letting `conn` go would close it, and the client would see an end
      // instead of silence.
      held_.push_back(std::move(conn));
      continue;
    }
    WriteAll(conn.get(), fmt::format("HTTP/1.1 {} Test\r\nContent-Length: {}\r\nConnection: "
                                     "close\r\n\r\n{}",
                                     response->status, response->body.size(), response->body));
  }
}

std::optional<HTTPTestServer::Request> HTTPTestServer::ReadRequest(int fd) {
  Request request;
  std::string data;
  std::optional<size_t> body_start;
  size_t body_size = 0;
  char buf[4096];
  // The first pass has no known size; once the header is parsed, the loop runs until the announced
  // body is complete.
  while (!body_start || data.size() < *body_start + body_size) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
    size_t header_end = data.find("\r\n\r\n");
    // Either the header is already parsed and this was body data, or its closing blank line has
    // not arrived yet.
    if (body_start || header_end == std::string::npos) continue;
    // For "GET / HTTP/1.1\r\nHost: h\r\n\r\n" header_end is 23 and the body starts at 27.
    body_start = header_end + 4;
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream(line) >> request.method >> request.target;
    while (std::getline(head, line)) {
      // getline splits at the line feed and leaves the carriage return.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(Lower(line.substr(0, colon)),
                                   value == std::string::npos ? "" : line.substr(value));
      if (request.headers.back().first == "content-length") {
        body_size = std::strtoul(request.headers.back().second.c_str(), nullptr, 10);
      }
    }
  }
  // Bytes beyond the announced length are dropped; with no content-length the body is empty.
  request.body = data.substr(*body_start, body_size);
  return request;
}

}  // namespace zerla::util::testing
