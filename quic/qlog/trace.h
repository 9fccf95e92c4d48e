#pragma once

// The records of a trace's byte stream: the header record and the envelope of every event.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/qlog/json_writer.h"

namespace quic::qlog {

// Every record is this byte, one JSON object and a line feed (JSON text sequences).
inline constexpr char kRecordSeparator = 0x1e;

enum class category : uint8_t {
  kConnectivity = 0,
  kTransport = 1,
  kSecurity = 2,
  kRecovery = 3,
};

// "connectivity" ... "recovery"; "unknown category" for any other value.
[[nodiscard]] std::string_view String(category c);

struct vantagePoint {
  std::string Type;  // "client", "server" or "invalid perspective"
};

struct commonFields {
  protocol::ConnectionID ODCID;
  protocol::ConnectionID GroupID;
  // The same instant as the writer's reference time, on the calendar.
  base::WallTime ReferenceTime;
};

struct trace {
  vantagePoint VantagePoint;
  commonFields CommonFields;
};

// The version the header names the code by: the one the build recorded, "(devel)" when it
// recorded none.
[[nodiscard]] std::string CodeVersion();

// What an event says beyond its time. Implementations hold copies of everything they show: the
// writer encodes them later, on its own task.
class eventDetails {
 public:
  virtual ~eventDetails() = default;
  [[nodiscard]] virtual category Category() const = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // Writes the members of the event's "data" object.
  virtual void Encode(JsonWriter& w) const = 0;
};

struct event {
  base::Duration RelativeTime{0};  // the event's time minus the trace's reference time
  std::unique_ptr<const eventDetails> Details;
};

// The header record, separator and line feed included.
[[nodiscard]] std::string HeaderRecord(const trace& tr, std::string_view code_version);
// The JSON object of an event record, without separator or line feed.
[[nodiscard]] std::string EventJSON(const event& ev);

}  // namespace quic::qlog
