/*
 * Plays gateways over real sockets: an IGD with one SSDP and one HTTP thread, a NAT-PMP responder,
 * and a listener that counts connections. Each Start binds on the calling thread before launching
 * its threads, so bind errors come back as its result. The serving loops poll in short slices to
 * notice stop_, which the destructors set before joining. The two gateways log a request under mu_
 * before they answer it, so a test holding an answer finds its request in the log.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/testing/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"

namespace p2p::internal::nat::testing {
namespace {

// Bounds how long an idle loop takes to notice stop_, and how long Answer waits for the next bytes
// of a request before giving up on them.
constexpr int kPollMs = 50;

sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The sockets stay blocking, so the serving loops ask Readable before they receive or accept. Port
// 0 lets the kernel choose a free one.
base::Result<base::UniqueFd> Bound(int type, const std::string& ip, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errno(errno));
  // Lets a fixed port be bound again while connections of an earlier listener linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Addr(ip, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("bind {}:{}", ip, port)));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  return fd;
}

// False means a timeout or a failed poll alike; the serving loops then just check stop_ and poll
// again.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, kPollMs) > 0;
}

// The value of header `name` (lower case) in `head`, or "".
std::string Header(const std::string& head, const std::string& name) {
  size_t pos = 0;
  // The search begins at the first CRLF, so the request line is never read as a header. In "GET /
  // HTTP/1.1\r\nST: x\r\n" the CRLF is at 14, the name starts at 16, the colon is at 18 and the
  // line ends at 21, which leaves " x" and, without the space, "x".
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const size_t colon = head.find(':', pos);
    const size_t end = head.find("\r\n", pos);
    // A colon beyond the line's end belongs to a later line. A line without a closing CRLF is not
    // considered, so `head` must include the last one.
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    std::string key = head.substr(pos, colon - pos);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      std::string value = head.substr(colon + 1, end - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return "";
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
// an error instead of a SIGPIPE that would end the test process; the rest is then dropped.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Announces the close because ServeHTTP handles a single request per connection.
std::string Reply(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/xml\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Internal Server Error", body.size(), body);
}

// `inner` goes in unescaped, so it must already be well-formed XML.
std::string SOAPReply(const std::string& action, const std::string& inner) {
  return fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:{0}Response xmlns:u=\"x\">{1}</u:{0}Response></s:Body></s:Envelope>",
      action, inner);
}

}  // namespace

// stop_ has to be set before the joins, or the loops would never return. Without a successful
// Start there are no threads to join.
FakeIGD::~FakeIGD() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

std::string FakeIGD::HTTPBase() const {
  return fmt::format("http://{}:{}", router_ip_, http_port_);
}

std::string FakeIGD::Expand(const std::string& text) const {
  std::string out = text;
  for (size_t pos; (pos = out.find("{HTTP}")) != std::string::npos;) {
    out.replace(pos, 6, HTTPBase());
  }
  for (size_t pos; (pos = out.find("{PORT}")) != std::string::npos;) {
    out.replace(pos, 6, std::to_string(http_port_));
  }
  return out;
}

base::Result<void> FakeIGD::Start() {
  // Bound to the wildcard address because searches are addressed to the multicast group; on Linux
  // a socket bound to the router's own address would not receive them.
  auto ssdp = Bound(SOCK_DGRAM, "0.0.0.0", 1900);
  if (!ssdp) return std::unexpected(ssdp.error());
  ip_mreq group{};
  ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  ::inet_pton(AF_INET, router_ip_.c_str(), &group.imr_interface);
  if (::setsockopt(ssdp->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "join SSDP group"));
  }
  auto http = Bound(SOCK_STREAM, "0.0.0.0", 0);
  if (!http) return std::unexpected(http.error());
  // The kernel chose the HTTP port, so it is read back for HTTPBase and the placeholders.
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(http->get(), reinterpret_cast<sockaddr*>(&a), &len);
  http_port_ = ntohs(a.sin_port);
  // Both sockets stay local until every step that can fail is past. They must be in place before
  // the threads start, as those read the descriptors and http_port_ without a lock.
  ssdp_ = std::move(*ssdp);
  http_ = std::move(*http);
  threads_.emplace_back([this] { ServeSSDP(); });
  threads_.emplace_back([this] { ServeHTTP(); });
  return {};
}

void FakeIGD::ServeSSDP() {
  while (!stop_) {
    if (!Readable(ssdp_.get())) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(ssdp_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string msg(buf, static_cast<size_t>(n));
    // Other traffic to the group, such as NOTIFY announcements, is neither logged nor answered.
    if (!msg.starts_with("M-SEARCH")) continue;
    const std::string st = Header(msg, "st");
    {
      // Held only for the append, so a test can read the log while replies go out.
      std::lock_guard lock(mu_);
      searches_.push_back(st);
    }
    int i = 0;
    // This is the testing namespace's own SSDPAnswer, with a `search` field, not the one the
    // searcher returns. The list is read without a lock, so it must not change after Start.
    for (const SSDPAnswer& a : answers) {
      // Counts before the filter, so the USN gives the position in `answers`: if only the second
      // entry matches, its reply says "uuid:fake-2".
      ++i;
      if (a.search != st) continue;
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\nUSN: uuid:fake-{}::{}\r\n"
          "EXT:\r\nSERVER: fake/1.0 UPnP/1.1\r\nLOCATION: {}\r\n\r\n",
          a.st, i, a.st, Expand(a.location));
      ::sendto(ssdp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

// Connections are served one after another on this thread, so a client still reading "/endless"
// holds up the next one.
void FakeIGD::ServeHTTP() {
  while (!stop_) {
    if (!Readable(http_.get())) continue;
    base::UniqueFd conn(::accept4(http_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) Answer(conn.get());
  }
}

void FakeIGD::Answer(int fd) {
  std::string req;
  char buf[4096];
  size_t head_end = std::string::npos;
  // The head may arrive in pieces. A pause longer than kPollMs before the blank line drops the
  // connection without an answer.
  while (head_end == std::string::npos && Readable(fd)) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
    head_end = req.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return;
  // Every header line, the last one included, ends in CRLF.
  const std::string head = req.substr(0, head_end + 2);
  // Without the header this is atoi(""), which is 0, so no body is waited for.
  const size_t want = static_cast<size_t>(std::atoi(Header(head, "content-length").c_str()));
  // The 4 skips the blank line's "\r\n\r\n": with head_end 100 and 150 bytes read, 46 belong to
  // the body. If the sender stalls or closes, what has arrived is used.
  while (req.size() - head_end - 4 < want && Readable(fd)) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // Takes what lies between the first two spaces. For "GET /d.xml HTTP/1.1" they are at 3 and 10,
  // giving offset 4 and length 10 - 3 - 1 = 6.
  const std::string path =
      head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  if (head.starts_with("GET ")) {
    {
      std::lock_guard lock(mu_);
      fetched_.push_back(path);
    }
    // No Content-Length is sent, so the client cannot tell the size beforehand. The loop ends when
    // the client closes or stop_ is set.
    if (path == "/endless") {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<root>");
      const std::string filler(4096, ' ');
      while (!stop_ && ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
      }
      return;
    }
    auto it = descriptions.find(path);
    SendAll(fd, it == descriptions.end() ? Reply(404, "") : Reply(200, Expand(it->second)));
    return;
  }
  // Whatever is not a GET is taken as a SOAP call. The header value "urn:x#AddPortMapping", quotes
  // included, is cut after the '#' and loses its closing quote, leaving AddPortMapping.
  std::string action = Header(head, "soapaction");
  if (const size_t hash = action.find('#'); hash != std::string::npos)
    action = action.substr(hash + 1);
  if (!action.empty() && action.back() == '"') action.pop_back();
  const std::string body = req.substr(head_end + 4);
  {
    // Logged before the action is judged, so Calls also returns refused mappings and a test can
    // count the attempts.
    std::lock_guard lock(mu_);
    calls_.push_back({.path = path, .action = action, .body = body});
  }
  if (action == "GetNATRSIPStatus") {
    SendAll(fd, Reply(200, SOAPReply(action, fmt::format("<NewRSIPAvailable>0</NewRSIPAvailable>"
                                                         "<NewNATEnabled>{}</NewNATEnabled>",
                                                         nat_enabled ? 1 : 0))));
  } else if (action == "GetExternalIPAddress") {
    SendAll(fd, Reply(200, SOAPReply(action, "<NewExternalIPAddress>" + external_ip +
                                                 "</NewExternalIPAddress>")));
  } else if (action == "AddPortMapping") {
    const size_t b = body.find("<NewExternalPort>");
    // 17 is the length of "<NewExternalPort>", and atoi stops at the '<' of the closing tag. A
    // body without the element counts as port 0.
    const auto port = b == std::string::npos
                          ? uint16_t{0}
                          : static_cast<uint16_t>(std::atoi(body.c_str() + b + 17));
    if (refuse_all_adds || refused_ports.contains(port)) {
      SendAll(fd, Reply(500,
                        "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718"
                        "</errorCode><errorDescription>ConflictInMappingEntry"
                        "</errorDescription></UPnPError></detail></s:Fault></s:Body>"
                        "</s:Envelope>"));
    } else {
      SendAll(fd, Reply(200, SOAPReply(action, "")));
    }
  } else {
    // Any other action, DeletePortMapping included, succeeds with an empty response.
    SendAll(fd, Reply(200, SOAPReply(action, "")));
  }
}

// Returns copies made under the lock, so the caller can inspect them while the server keeps
// appending.
std::vector<SOAPCall> FakeIGD::Calls(std::string_view action) const {
  std::lock_guard lock(mu_);
  std::vector<SOAPCall> out;
  for (const SOAPCall& c : calls_) {
    if (c.action == action) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeIGD::SearchesSeen() const {
  std::lock_guard lock(mu_);
  return searches_;
}

std::vector<std::string> FakeIGD::Fetched() const {
  std::lock_guard lock(mu_);
  return fetched_;
}

FakeNATPMP::~FakeNATPMP() {
  stop_ = true;
  // The thread exists only after a successful Start, and joining one that was never started would
  // throw.
  if (thread_.joinable()) thread_.join();
}

base::Result<void> FakeNATPMP::Start() {
  // Bound to the router's address, so replies leave with the source address the client sent to.
  auto fd = Bound(SOCK_DGRAM, router_ip_, 5351);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  thread_ = std::thread([this] { Serve(); });
  return {};
}

void FakeNATPMP::Serve() {
  while (!stop_) {
    if (!Readable(fd_.get())) continue;
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 2 || buf[0] != 0) continue;
    NATPMPRequest r{.opcode = buf[1]};
    // A mapping request has 12 bytes, its fields in network byte order: 0x10 0xE1 at offset 4 is
    // internal port 4321. A shorter one is logged with zero ports and lifetime.
    if ((r.opcode == 1 || r.opcode == 2) && n >= 12) {
      r.internal_port = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
      r.external_port = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
      r.lifetime = static_cast<uint32_t>(buf[8] << 24 | buf[9] << 16 | buf[10] << 8 | buf[11]);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    // Comes after the logging, so a silent responder still shows what it was asked.
    if (silent) continue;
    const bool as_address = r.opcode == 0 || answer_as_address;
    // A reply's opcode is the request's plus 128, so a mapping request 1 is answered with 129.
    // Bytes 2 and 3 are the result code, 0 for success, and bytes 4 to 7 the seconds since the
    // gateway's epoch, here 42.
    uint8_t out[16] = {0, static_cast<uint8_t>(128 + (as_address ? 0 : r.opcode)), 0, 0, 0, 0, 0,
                       42};
    size_t out_len = 12;
    if (as_address) {
      const uint8_t external[4] = {203, 0, 113, 9};
      std::memcpy(out + 8, external, 4);
    } else {
      const uint16_t mapped = map_to ? map_to : r.external_port;
      // Internal port and lifetime are echoed as raw bytes, since they are already in network
      // order; only the external port is written anew.
      std::memcpy(out + 8, buf + 4, 2);
      out[10] = static_cast<uint8_t>(mapped >> 8);
      out[11] = static_cast<uint8_t>(mapped);
      std::memcpy(out + 12, buf + 8, 4);
      // A mapping answer is 4 bytes longer than an address answer, as it ends with the lifetime.
      out_len = 16;
    }
    ::sendto(fd_.get(), out, out_len, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::vector<NATPMPRequest> FakeNATPMP::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

CountingListener::~CountingListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

base::Result<void> CountingListener::Start(const std::string& ip, uint16_t port) {
  auto fd = Bound(SOCK_STREAM, ip, port);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!Readable(fd_.get())) continue;
      base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The connection is closed at the end of this pass with nothing read or sent. The kernel
      // completes a client's connect before accept4 runs, so the count can trail it briefly.
      if (conn) ++accepted_;
    }
  });
  return {};
}

}  // namespace p2p::internal::nat::testing
