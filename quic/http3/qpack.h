#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/sync.h"

namespace quic::http3 {

// One field line of a field section.
struct HeaderField {
  std::string Name;
  std::string Value;
  // The sender asked that no intermediary ever index it (the "N" bit).
  bool NeverIndex = false;

  bool operator==(const HeaderField&) const = default;
};

// Decodes whole field sections with no dynamic table (capacity 0, no blocked streams): a
// reference into a dynamic table is a decoding error. Thread-safe; one per connection.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The fields in order, copied out. Malformed, truncated, dynamic or oversized input (a name
  // above 256 bytes, a value above 64 KiB) is an error, never a crash.
  [[nodiscard]] base::Result<std::vector<HeaderField>> DecodeFull(base::ByteSpan section);

 private:
  struct state;
  base::Mutex mu_;
  std::unique_ptr<state> state_;
};

// Encodes one field section at a time with the static table and Huffman coding where shorter;
// nothing is ever inserted into a dynamic table. Not thread-safe.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void WriteField(HeaderField field);
  // Appends the section (prefix, then field lines) to `out`. Fails when the library fails or
  // asks for an encoder-stream instruction, which a table of capacity 0 never needs.
  [[nodiscard]] base::Result<void> Close(base::Bytes& out);
  // Forgets the fields, for the next section.
  void Reset() { fields_.clear(); }

 private:
  struct state;
  std::unique_ptr<state> state_;
  std::vector<HeaderField> fields_;
};

}  // namespace quic::http3
