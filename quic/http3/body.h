#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "quic/http3/http_message.h"
#include "quic/http3/stream.h"

namespace quic::http3 {

// "peer sent too much data": the body went past its announced content length.
[[nodiscard]] const base::Error& errTooMuchData();

// A message body read straight into the caller's buffer, held to its announced content length.
// One reader at a time.
class body : public ReadCloser {
 public:
  // `contentLength` nullopt: none was announced.
  body(std::shared_ptr<stream> str, std::optional<int64_t> contentLength);

  // The bytes with the stream's error (an HTTP/3 error where it carries a code); past the
  // content length the bytes up to it with errTooMuchData(), which stops both directions once.
  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  // Stops reading with H3_REQUEST_CANCELLED; never fails.
  base::Result<void> Close() override;
  [[nodiscard]] protocol::StreamID StreamID() const { return str_->StreamID(); }

 protected:
  std::shared_ptr<stream> str_;

 private:
  // True on a violation; the first one stops the stream.
  [[nodiscard]] bool checkContentLengthViolation();

  int64_t remainingContentLength_ = 0;
  bool violatedContentLength_ = false;
  bool hasContentLength_ = false;
};

// The client's response body: fires `reqDone` once, at the first read error or at Close.
class hijackableBody final : public body {
 public:
  hijackableBody(std::shared_ptr<stream> str, std::optional<int64_t> contentLength,
                 std::function<void()> reqDone)
      : body(std::move(str), contentLength), reqDone_(std::move(reqDone)) {}

  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  base::Result<void> Close() override;

 private:
  void requestDone();

  std::function<void()> reqDone_;
  std::atomic_flag reqDoneFired_;
};

// The server's request body.
using requestBody = body;

}  // namespace quic::http3
