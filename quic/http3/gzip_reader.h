#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "quic/http3/http_message.h"

namespace quic::http3 {

// A gzip body decompressed on the fly. The decompressor is made on the first read; a bad gzip
// header is kept and returned by every read. It holds zlib's window and a fixed input buffer,
// however far the data expands. One reader at a time.
class gzipReader final : public ReadCloser {
 public:
  explicit gzipReader(std::shared_ptr<ReadCloser> body);
  ~gzipReader() override;

  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override;
  // Closes the wrapped body.
  base::Result<void> Close() override { return body_->Close(); }

 private:
  struct inflater;

  // Fills the input buffer when it is empty; false at the body's end (its error in `err`).
  bool refill(std::optional<base::Error>& err);
  [[nodiscard]] std::optional<base::Error> start();

  std::shared_ptr<ReadCloser> body_;
  std::unique_ptr<inflater> zr_;
  std::optional<base::Error> zerr_;     // making the decompressor failed
  std::optional<base::Error> done_;     // the decompressed stream ended with this
  std::optional<base::Error> bodyErr_;  // the wrapped body ended with this
  std::array<uint8_t, 16 * 1024> in_{};
};

}  // namespace quic::http3
