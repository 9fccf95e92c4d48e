#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/sync.h"
#include "quic/http3/http_message.h"
#include "quic/http3/qpack.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// CONNECT with a protocol of its own (":protocol"), as opposed to a plain CONNECT tunnel.
[[nodiscard]] bool isExtendedConnect(const Request& req);

// A host's ASCII form: IDNA (non-transitional) for non-ASCII labels, a port kept as it was.
[[nodiscard]] base::Result<std::string> asciiHost(std::string_view host);

// Writes the HEADERS frames of a client connection's requests. One per connection, shared by all
// its requests: thread-safe, and each section is built from one request's fields only. Only the
// encoding is serialised; every HEADERS frame is one write on its own stream, so frames of
// different requests cannot interleave.
class requestWriter {
 public:
  // Encodes the request's HEADERS frame and writes it to `str` in one write, then calls the
  // wrote-headers hook of the trace the request's context carries. A request that cannot be
  // encoded writes nothing.
  [[nodiscard]] base::Result<void> WriteRequestHeader(SendStream& str, const Request& req,
                                                      bool gzip);

 private:
  // Appends the whole frame to `out`.
  [[nodiscard]] base::Result<void> writeHeaders(base::Bytes& out, const Request& req, bool gzip);
  // Hands the request's fields to the encoder and closes the section into headerBuf_.
  [[nodiscard]] base::Result<void> encodeHeaders(const Request& req, bool addGzipHeader,
                                                 std::string_view trailers, int64_t contentLength);

  base::Mutex mutex_;
  Encoder encoder_;        // guarded by mutex_
  base::Bytes headerBuf_;  // guarded by mutex_
};

}  // namespace quic::http3
