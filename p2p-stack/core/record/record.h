#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::record {

// The payload of a signed envelope. Each record type has a payload type (Codec) that names it
// on the wire and a signature domain, so a signature made for one purpose is never accepted for
// another.
class Record {
 public:
  virtual ~Record() = default;
  [[nodiscard]] virtual base::Bytes Codec() const = 0;
  [[nodiscard]] virtual std::string Domain() const = 0;
  [[nodiscard]] virtual base::Result<base::Bytes> MarshalRecord() const = 0;
  // Replaces this record's fields with those decoded from `data`.
  [[nodiscard]] virtual base::Result<void> UnmarshalRecord(base::ByteSpan data) = 0;
};

// Makes a blank record of one type, ready for UnmarshalRecord.
using RecordFactory = std::unique_ptr<Record> (*)();

// Adds a record type under the Codec of the blank record `make_blank` gives; a second
// registration under the same payload type replaces the first. Types register themselves while
// the program starts (from a static initialiser of the file that defines them), before any
// envelope is opened. Thread-safe.
void RegisterType(RecordFactory make_blank);

// A blank record of the type registered under `payload_type`; "payload type is not registered"
// when there is none.
[[nodiscard]] base::Result<std::unique_ptr<Record>> BlankRecordForPayloadType(
    base::ByteSpan payload_type);

}  // namespace p2p::record
