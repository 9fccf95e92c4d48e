/*
 * Reads the kernel's four TCP and UDP tables and turns their hexadecimal columns into readable
 * sockets. ListSockets goes through the tables in a fixed order and hands each text to
 * ParseSocketTable, which splits it into lines and words and decodes addresses, ports and states.
 * The first failure ends the work and is returned in place of a partial list.
 */
#include "internal/system/sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/system/proc_text.h"
#include "internal/system/system_file.h"

namespace zerla::system {
namespace {

// The kernel's TCP state numbers (include/net/tcp_states.h), as socket tools name them.
std::string StateName(uint32_t code) {
  // The kernel's numbers begin at 1, so index 0 is a filler. Code 0 and codes from 12 on are
  // printed as two hex digits, 12 as "0C".
  static constexpr std::array<std::string_view, 12> kNames = {
      "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
      "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  if (code > 0 && code < kNames.size()) return std::string(kNames[code]);
  return fmt::format("{:02X}", code);
}

// The whole text must be digits: empty text, trailing characters and values beyond 32 bits are
// refused.
bool ParseHex(std::string_view text, uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:0016" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word
// of the address in host byte order, so the words are copied back as they were in memory.
bool ParseAddress(std::string_view field, bool ipv6, std::string& ip, uint16_t& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  uint32_t port_value = 0;
  // The port is parsed into 32 bits first, so that "10000" (65536) is refused instead of being cut
  // to 0.
  if (!ParseHex(field.substr(colon + 1), port_value) || port_value > 0xFFFF) return false;
  size_t words = ipv6 ? 4 : 1;
  // Makes the substr calls below stay in range, and refuses an address of the other family.
  if (hex.size() != words * 8) return false;
  std::array<uint32_t, 4> address{};
  for (size_t i = 0; i < words; ++i) {
    if (!ParseHex(hex.substr(i * 8, 8), address[i])) return false;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), text, sizeof(text)) == nullptr) {
    return false;
  }
  // The outputs are set after the last check, so a failed call leaves them unchanged.
  ip = text;
  port = static_cast<uint16_t>(port_value);
  return true;
}

}  // namespace

base::Result<std::vector<Socket>> ParseSocketTable(std::string_view text, int type, bool ipv6) {
  std::vector<Socket> sockets;
  std::vector<std::string_view> lines = Lines(text);
  // The first line names the columns.
  for (size_t n = 1; n < lines.size(); ++n) {
    // Word 0 is the row number, 1 the local address, 2 the remote address and 3 the state; later
    // columns are ignored.
    std::vector<std::string_view> words = Words(lines[n]);
    if (words.empty()) continue;
    Socket socket;
    socket.type = type;
    uint32_t state = 0;
    // The count is tested first, since the indexing that follows relies on at least four words.
    if (words.size() < 4 || !ParseAddress(words[1], ipv6, socket.local_ip, socket.local_port) ||
        !ParseAddress(words[2], ipv6, socket.remote_ip, socket.remote_port) ||
        !ParseHex(words[3], state)) {
      // n + 1 counts from one and includes the header, so it is the line's number in the file.
      return std::unexpected(base::Error(fmt::format("malformed socket line {}", n + 1)));
    }
    socket.state = StateName(state);
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

base::Result<std::vector<Socket>> ListSockets() {
  struct Table {
    std::string_view path;
    int type;
    bool ipv6;
  };
  // thread-self: /proc/net follows the main thread's namespace, not the caller's.
  static constexpr std::array<Table, 4> kTables = {{
      {"/proc/thread-self/net/tcp", SOCK_STREAM, false},
      {"/proc/thread-self/net/udp", SOCK_DGRAM, false},
      {"/proc/thread-self/net/tcp6", SOCK_STREAM, true},
      {"/proc/thread-self/net/udp6", SOCK_DGRAM, true},
  }};
  std::vector<Socket> all;
  for (const Table& table : kTables) {
    // A missing table is skipped here, which keeps it apart from a table that exists but fails to
    // read.
    if (!SystemPathExists(table.path)) continue;
    auto text = ReadSystemFile(table.path);
    if (!text) return std::unexpected(base::Wrap(text.error(), std::string(table.path)));
    auto sockets = ParseSocketTable(*text, table.type, table.ipv6);
    if (!sockets) return std::unexpected(base::Wrap(sockets.error(), std::string(table.path)));
    // The sockets own their strings, so they stay valid after `text` is gone at the end of this
    // pass.
    all.insert(all.end(), sockets->begin(), sockets->end());
  }
  return all;
}

}  // namespace zerla::system
