/*
 * Decompresses a gzip body with zlib as the caller reads. The first Read calls start, which parses
 * the gzip header; later output comes from inflate, with refill supplying compressed bytes from
 * the wrapped body. Errors are stored and returned again by later reads, after output already
 * produced.
 */
#include "quic/http3/gzip_reader.h"

#include <zlib.h>

#include <fmt/format.h>

#include "quic/quicvarint/io.h"

namespace quic::http3 {

struct gzipReader::inflater {
  z_stream z{};
  gz_header head{};
  bool initialised = false;
  // inflateEnd runs only after a successful inflateInit2.
  ~inflater() {
    if (initialised) inflateEnd(&z);
  }
};

gzipReader::gzipReader(std::shared_ptr<ReadCloser> body) : body_(std::move(body)) {}

gzipReader::~gzipReader() = default;

bool gzipReader::refill(std::optional<base::Error>& err) {
  // Loops because the body may return no bytes and no error.
  while (zr_->z.avail_in == 0) {
    if (bodyErr_) {
      err = bodyErr_;
      return false;
    }
    IOResult got = body_->Read(in_);
    // An error that arrives with bytes is held back until those bytes are used up.
    if (got.err) bodyErr_ = std::move(got.err);
    zr_->z.next_in = in_.data();
    zr_->z.avail_in = static_cast<uInt>(got.n);
  }
  return true;
}

std::optional<base::Error> gzipReader::start() {
  z_stream& z = zr_->z;
  // 16 + the largest window: gzip framing only, as the response said.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Error("gzip: out of memory");
  zr_->initialised = true;
  // Must follow inflateInit2 and precede the first inflate, or zlib does not fill in head.
  inflateGetHeader(&z, &zr_->head);
  // The header is read now, with no room for output, so that a bad one fails the first read.
  uint8_t none = 0;
  while (zr_->head.done == 0) {
    std::optional<base::Error> err;
    if (!refill(err)) {
      if (!err->Is(base::kEOF)) return err;
      // An empty body is a plain EOF; one cut inside the header is an unexpected EOF.
      return z.total_in == 0 ? base::kEOF : quicvarint::ErrUnexpectedEOF();
    }
    // zlib rejects a null next_out, so it gets a real address even with no room.
    z.next_out = &none;
    z.avail_out = 0;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_END) return base::Error("gzip: invalid header");
    if (rc == Z_MEM_ERROR) return base::Error("gzip: out of memory");
  }
  return std::nullopt;
}

IOResult gzipReader::Read(std::span<uint8_t> p) {
  if (!zr_) {
    zr_ = std::make_unique<inflater>();
    zerr_ = start();
  }
  if (zerr_) return IOResult{.n = 0, .err = zerr_};
  if (done_) return IOResult{.n = 0, .err = done_};
  if (p.empty()) return IOResult{};
  z_stream& z = zr_->z;
  z.next_out = p.data();
  // zlib counts in 32 bits, so a larger buffer is filled only in part.
  z.avail_out = static_cast<uInt>(std::min<size_t>(p.size(), UINT32_MAX));
  const uInt room = z.avail_out;
  // Runs until at least one byte comes out or the stream ends, so a non-empty buffer never yields
  // zero bytes without an error.
  while (z.avail_out == room && !done_) {
    std::optional<base::Error> err;
    if (!refill(err)) {
      done_ = err->Is(base::kEOF) ? quicvarint::ErrUnexpectedEOF() : *err;
      break;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; the body's end after a whole member is the end.
      if (!refill(err)) {
        done_ = *err;
        break;
      }
      // Input left over from the finished member stays in place and starts the next one.
      inflateReset(&z);
    } else if (rc == Z_DATA_ERROR) {
      done_ = base::Error(fmt::format("gzip: invalid data: {}", z.msg != nullptr ? z.msg : "?"));
    } else if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      done_ = base::Error("gzip: decompressor failed");
    }
  }
  const size_t n = room - z.avail_out;
  // Output goes first; a done_ set in the same call is reported by the next read.
  if (n > 0) return IOResult{.n = n, .err = std::nullopt};
  return IOResult{.n = 0, .err = done_};
}

}  // namespace quic::http3
