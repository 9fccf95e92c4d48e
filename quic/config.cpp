/*
 * Turns the Config an application supplies into one with usable values. validateConfig works in
 * place: it caps values that are too large and rejects unknown versions, but leaves zeros alone.
 * populateConfig then replaces the zeros in a copy and, in gaming mode, adjusts keep-alive and
 * windows on top of those defaults. It applies no range limits itself, so validation has to come
 * first where the input may be out of range.
 */
#include "quic/config.h"

#include <algorithm>

#include "quic/internal/protocol/params.h"

namespace quic {
namespace {

// Windows are in bytes: 512 << 10 is 512 KiB and 6 << 20 is 6 MiB. Gaming mode also compares
// against these four window defaults, so changing one changes which configured values it raises.
constexpr uint64_t kDefaultInitialStreamReceiveWindow = 512 << 10;
constexpr uint64_t kDefaultMaxStreamReceiveWindow = 6 << 20;
constexpr uint64_t kDefaultInitialConnectionReceiveWindow = 768 << 10;
constexpr uint64_t kDefaultMaxConnectionReceiveWindow = 15 << 20;
constexpr int64_t kDefaultMaxIncomingStreams = 100;
constexpr uint64_t kDefaultMaxUnreadDatagramBytes = 4 << 20;
constexpr int64_t kDefaultMaxIncomingHandshakes = 256;
constexpr base::Duration kDefaultHandshakeIdleTimeout = std::chrono::seconds(5);
constexpr base::Duration kDefaultMaxIdleTimeout = std::chrono::seconds(30);
constexpr base::Duration kDefaultKeepAlivePeriod = std::chrono::seconds(10);
// Gaming mode keeps NAT bindings and the peer's idle timer fresh at least this often.
constexpr base::Duration kGamingMaxKeepAlivePeriod = std::chrono::seconds(10);

// Gaming mode carries bursts of datagrams next to streams: windows still at their defaults
// grow so that flow control does not throttle it.
constexpr uint64_t kGamingInitialStreamReceiveWindow = 8 << 20;
constexpr uint64_t kGamingMaxStreamReceiveWindow = 16 << 20;
constexpr uint64_t kGamingInitialConnectionReceiveWindow = 16 << 20;
constexpr uint64_t kGamingMaxConnectionReceiveWindow = 32 << 20;

// Only an exact zero counts as unset, so a negative duration such as a keep-alive period of -1 s
// passes through.
template <typename T>
T OrDefault(T value, T fallback) {
  return value == T{0} ? fallback : value;
}

// 0 gives 100, -1 gives 0 and 7 stays 7. The result must not be fed in again: the 0 made from -1
// would then read as unset and become 100.
int64_t StreamLimit(int64_t value) {
  if (value == 0) return kDefaultMaxIncomingStreams;
  return std::max<int64_t>(value, 0);
}

// A value equal to the default is raised even if the application set it explicitly, since the two
// cases look the same here. With a default of 6 MiB and a gaming value of 16 MiB, 6 becomes 16 and
// 7 stays 7.
uint64_t RaiseDefault(uint64_t value, uint64_t normal_default, uint64_t gaming) {
  return value == normal_default ? gaming : value;
}

}  // namespace

base::Result<void> validateConfig(Config* config) {
  if (config == nullptr) return {};
  // Only the upper end is capped. A negative limit means that no streams are allowed, and it must
  // survive until populateConfig turns it into 0.
  config->MaxIncomingStreams = std::min(config->MaxIncomingStreams, protocol::kMaxStreamCount);
  config->MaxIncomingUniStreams =
      std::min(config->MaxIncomingUniStreams, protocol::kMaxStreamCount);
  config->MaxStreamReceiveWindow = std::min(config->MaxStreamReceiveWindow, protocol::kMaxVarInt);
  config->MaxConnectionReceiveWindow =
      std::min(config->MaxConnectionReceiveWindow, protocol::kMaxVarInt);
  // Zero is skipped because it stands for the default; clamping it would turn it into the minimum
  // of 1200. Other sizes are moved to the nearest bound, so 1000 becomes 1200 and 9000 becomes
  // 1452, which fits the cast back to 16 bits.
  if (config->InitialPacketSize != 0) {
    config->InitialPacketSize = static_cast<uint16_t>(
        std::clamp<protocol::ByteCount>(config->InitialPacketSize, protocol::kMinInitialPacketSize,
                                        protocol::kMaxPacketBufferSize));
  }
  // The first unknown version ends the check. An empty list passes and is filled in by
  // populateConfig.
  for (protocol::Version v : config->Versions) {
    if (!protocol::IsValidVersion(v)) {
      return std::unexpected(base::Error(fmt::format("invalid QUIC version: {}", v)));
    }
  }
  return {};
}

Config populateConfig(const Config* config) {
  const Config given = config == nullptr ? Config{} : *config;
  Config out = given;
  if (out.Versions.empty()) {
    out.Versions.assign(std::begin(protocol::kSupportedVersions),
                        std::end(protocol::kSupportedVersions));
  }
  out.HandshakeIdleTimeout = OrDefault(given.HandshakeIdleTimeout, kDefaultHandshakeIdleTimeout);
  out.MaxIdleTimeout = OrDefault(given.MaxIdleTimeout, kDefaultMaxIdleTimeout);
  out.KeepAlivePeriod = OrDefault(given.KeepAlivePeriod, kDefaultKeepAlivePeriod);
  out.InitialStreamReceiveWindow =
      OrDefault(given.InitialStreamReceiveWindow, kDefaultInitialStreamReceiveWindow);
  out.MaxStreamReceiveWindow =
      OrDefault(given.MaxStreamReceiveWindow, kDefaultMaxStreamReceiveWindow);
  out.InitialConnectionReceiveWindow =
      OrDefault(given.InitialConnectionReceiveWindow, kDefaultInitialConnectionReceiveWindow);
  out.MaxConnectionReceiveWindow =
      OrDefault(given.MaxConnectionReceiveWindow, kDefaultMaxConnectionReceiveWindow);
  // Naming the type lets both arguments convert to uint16_t; deduction would require them to have
  // the same type already.
  out.InitialPacketSize =
      OrDefault<uint16_t>(given.InitialPacketSize, protocol::kInitialPacketSize);
  out.MaxUnreadDatagramBytes =
      OrDefault(given.MaxUnreadDatagramBytes, kDefaultMaxUnreadDatagramBytes);
  // Unlike the stream limits, a negative value has no meaning of its own here and also gives 256.
  out.MaxIncomingHandshakes =
      given.MaxIncomingHandshakes > 0 ? given.MaxIncomingHandshakes : kDefaultMaxIncomingHandshakes;
  out.MaxIncomingStreams = StreamLimit(given.MaxIncomingStreams);
  out.MaxIncomingUniStreams = StreamLimit(given.MaxIncomingUniStreams);

  // This has to follow the defaults above: RaiseDefault looks for the filled-in values, and a
  // window still at 0 would match none of them.
  if (GamingMode(out)) {
    // The minimum shortens 25 s to 10 s and leaves 3 s alone. A negative period is smaller than
    // the cap and so keeps its special meaning.
    out.KeepAlivePeriod = std::min(out.KeepAlivePeriod, kGamingMaxKeepAlivePeriod);
    out.InitialStreamReceiveWindow =
        RaiseDefault(out.InitialStreamReceiveWindow, kDefaultInitialStreamReceiveWindow,
                     kGamingInitialStreamReceiveWindow);
    out.MaxStreamReceiveWindow = RaiseDefault(
        out.MaxStreamReceiveWindow, kDefaultMaxStreamReceiveWindow, kGamingMaxStreamReceiveWindow);
    out.InitialConnectionReceiveWindow =
        RaiseDefault(out.InitialConnectionReceiveWindow, kDefaultInitialConnectionReceiveWindow,
                     kGamingInitialConnectionReceiveWindow);
    out.MaxConnectionReceiveWindow =
        RaiseDefault(out.MaxConnectionReceiveWindow, kDefaultMaxConnectionReceiveWindow,
                     kGamingMaxConnectionReceiveWindow);
  }
  return out;
}

}  // namespace quic
