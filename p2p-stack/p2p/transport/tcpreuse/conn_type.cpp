/*
 * Sorts a connection by comparing its three sampled bytes with fixed patterns. The patterns differ
 * in their first byte (0x13, 0x16 or an upper-case letter), so a sample passes at most one test
 * and the order of tests in Classify does not change the result.
 */
#include "p2p-stack/p2p/transport/tcpreuse/conn_type.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace p2p::tcpreuse {

std::string String(DemultiplexedConnType t) {
  switch (t) {
    case DemultiplexedConnType::MultistreamSelect:
      return "MultistreamSelect";
    case DemultiplexedConnType::HTTP:
      return "HTTP";
    case DemultiplexedConnType::TLS:
      return "TLS";
  }
  // Reached for a value without an enumerator, such as the 0 Classify gives, which becomes
  // "Unknown(0)".
  return fmt::format("Unknown({})", static_cast<int>(t));
}

bool IsKnown(DemultiplexedConnType t) {
  const int v = static_cast<int>(t);
  // The bounds repeat the enumerators' numbers, so a new kind needs them changed along with the
  // switch in String.
  return v >= 1 && v <= 3;
}

bool IsMultistreamSelect(const sampledconn::Sample& s) {
  return s[0] == 0x13 && s[1] == 0x2F && s[2] == 0x6D;
}

bool IsTLS(const sampledconn::Sample& s) {
  return s[0] == 0x16 && s[1] == 0x03 && (s[2] == 0x01 || s[2] == 0x02 || s[2] == 0x03);
}

bool IsHTTP(const sampledconn::Sample& s) {
  static constexpr std::string_view kMethods[] = {"GET", "HEA", "POS", "PUT", "DEL",
                                                  "CON", "OPT", "TRA", "PAT"};
  // The sample has no terminating NUL, so the view takes its length from the array.
  const std::string_view head(reinterpret_cast<const char*>(s.data()), s.size());
  return std::ranges::find(kMethods, head) != std::end(kMethods);
}

DemultiplexedConnType Classify(const sampledconn::Sample& s) {
  if (IsMultistreamSelect(s)) return DemultiplexedConnType::MultistreamSelect;
  if (IsTLS(s)) return DemultiplexedConnType::TLS;
  if (IsHTTP(s)) return DemultiplexedConnType::HTTP;
  return DemultiplexedConnType{0};
}

}  // namespace p2p::tcpreuse
