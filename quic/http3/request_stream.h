#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "quic/http3/forwarding_stream.h"
#include "quic/http3/http_message.h"
#include "quic/http3/qpack.h"
#include "quic/http3/request_writer.h"
#include "quic/http3/stream.h"

namespace quic::http3 {

class connection;

// The client's side of one request: the request's HEADERS go out once, the response's HEADERS
// come back, then its body (transparently decompressed when we offered gzip). Write sends
// request body bytes as DATA frames, Close ends the request body. One reader and one writer.
class requestStream final : public forwardingStream {
 public:
  requestStream(std::shared_ptr<stream> str, std::shared_ptr<connection> conn,
                std::shared_ptr<requestWriter> writer, std::function<void()> reqDone,
                bool disableCompression, uint64_t maxHeaderBytes,
                std::shared_ptr<Response> response, std::shared_ptr<const ClientTrace> trace);

  [[nodiscard]] base::Result<void> SendRequestHeader(const Request& req);
  // The response's HEADERS; its body is what Read reads from then on.
  [[nodiscard]] base::Result<std::shared_ptr<Response>> ReadResponse();

  // The response body; fails before ReadResponse.
  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  [[nodiscard]] base::Result<void> SendDatagram(base::ByteSpan payload) {
    return str_->SendDatagram(payload);
  }
  [[nodiscard]] base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) {
    return str_->ReceiveDatagram(ctx);
  }

 private:
  void stopBoth(ErrCode code);

  std::shared_ptr<stream> str_;
  std::shared_ptr<connection> conn_;
  std::shared_ptr<ReadCloser> responseBody_;
  std::shared_ptr<requestWriter> requestWriter_;
  std::function<void()> reqDone_;
  bool disableCompression_;
  uint64_t maxHeaderBytes_;
  std::shared_ptr<Response> response_;
  std::shared_ptr<const ClientTrace> trace_;
  bool sentRequest_ = false;
  bool requestedGzip_ = false;
  bool isConnect_ = false;
  bool firstByte_ = false;
};

}  // namespace quic::http3
