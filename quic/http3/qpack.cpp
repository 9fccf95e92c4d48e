/*
 * Wraps nghttp3's QPACK codec in both directions, with the dynamic table set to capacity zero.
 * Decoding walks a complete section under the decoder's mutex, copies out the emitted fields, and
 * swaps in a new library decoder if the walk failed. Encoding only gathers fields until Close,
 * which hands the library views of their strings and then appends the resulting prefix and lines
 * to the caller's bytes. Failures come back as errors, except that a codec which can't be created
 * at construction or renewal is a panic.
 */
#include "quic/http3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic::http3 {
namespace {

base::Error libraryError(std::string_view what, int code) {
  return base::Error(fmt::format("qpack: {}: {}", what, nghttp3_strerror(code)));
}

std::string copyOut(nghttp3_rcbuf* buf) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// One decoded field's two buffers, released however the loop is left.
struct heldField {
  // Zeroed so that the destructor can tell a step that emitted nothing from one that left two
  // references to drop.
  nghttp3_qpack_nv nv{};
  ~heldField() {
    if (nv.name != nullptr) nghttp3_rcbuf_decref(nv.name);
    if (nv.value != nullptr) nghttp3_rcbuf_decref(nv.value);
  }
};

base::Result<std::vector<HeaderField>> decodeSection(nghttp3_qpack_decoder* decoder,
                                                     nghttp3_qpack_stream_context* sctx,
                                                     base::ByteSpan section) {
  std::vector<HeaderField> fields;
  const uint8_t* src = section.data();
  size_t left = section.size();
  // One step yields at most one field, so a section of three fields takes at least three steps.
  for (;;) {
    heldField field;
    uint8_t flags = 0;
    // The last argument says that no input follows `src`. That holds because callers pass a whole
    // section, and it lets the library report a cut section as an error.
    const nghttp3_ssize n =
        nghttp3_qpack_decoder_read_request(decoder, sctx, &field.nv, &flags, src, left, 1);
    if (n < 0) return std::unexpected(libraryError("decoding", static_cast<int>(n)));
    src += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
      return std::unexpected(base::Error("qpack: field section refers to the dynamic table"));
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      fields.push_back(
          HeaderField{.Name = copyOut(field.nv.name),
                      .Value = copyOut(field.nv.value),
                      .NeverIndex = (field.nv.flags & NGHTTP3_NV_FLAG_NEVER_INDEX) != 0});
    }
    // Tested after the emit flag, since one step can both emit the last field and end the section.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) {
      if (left != 0) return std::unexpected(base::Error("qpack: bytes after the field section"));
      return fields;
    }
    // A step that neither consumes input nor emits a field would repeat forever with the same
    // arguments, so it ends the loop as an error.
    if (n == 0 && (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) {
      return std::unexpected(base::Error("qpack: field section cut short"));
    }
  }
}

}  // namespace

struct Decoder::state {
  nghttp3_qpack_decoder* decoder = nullptr;
  ~state() { nghttp3_qpack_decoder_del(decoder); }

  // The library's decoder refuses all input after one bad section; with no dynamic table it
  // holds nothing worth keeping, so a fresh one takes its place.
  void renew() {
    nghttp3_qpack_decoder_del(decoder);
    // Cleared first, so the pointer never refers to the deleted decoder while its successor is
    // made.
    decoder = nullptr;
    if (int rv = nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default()); rv != 0) {
      protocol::Panic(fmt::format("qpack decoder: {}", nghttp3_strerror(rv)));
    }
  }
};

Decoder::Decoder() : state_(std::make_unique<state>()) { state_->renew(); }

Decoder::~Decoder() = default;

base::Result<std::vector<HeaderField>> Decoder::DecodeFull(base::ByteSpan section) {
  std::lock_guard lock(mu_);
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (int rv = nghttp3_qpack_stream_context_new(&sctx, 0, nghttp3_mem_default()); rv != 0) {
    return std::unexpected(libraryError("stream context", rv));
  }
  // Parsing progress lives in this context, so it lasts for one section and is freed on both the
  // good and the failed path.
  std::unique_ptr<nghttp3_qpack_stream_context, void (*)(nghttp3_qpack_stream_context*)> owned(
      sctx, nghttp3_qpack_stream_context_del);

  auto fields = decodeSection(state_->decoder, sctx, section);
  // Still under the lock, so another caller can't pick up the decoder that has just failed.
  if (!fields) state_->renew();
  return fields;
}

struct Encoder::state {
  nghttp3_qpack_encoder* encoder = nullptr;
  ~state() { nghttp3_qpack_encoder_del(encoder); }
};

Encoder::Encoder() : state_(std::make_unique<state>()) {
  if (int rv = nghttp3_qpack_encoder_new(&state_->encoder, 0, nghttp3_mem_default()); rv != 0) {
    protocol::Panic(fmt::format("qpack encoder: {}", nghttp3_strerror(rv)));
  }
}

Encoder::~Encoder() = default;

void Encoder::WriteField(HeaderField field) { fields_.push_back(std::move(field)); }

// The gathered fields stay in place, so a second call without Reset encodes them again.
base::Result<void> Encoder::Close(base::Bytes& out) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields_.size());
  for (HeaderField& f : fields_) {
    // The entries point into the strings of `fields_` without copying them, so `fields_` must not
    // change until the encode call is done.
    nva.push_back(nghttp3_nv{
        .name = reinterpret_cast<uint8_t*>(f.Name.data()),
        .value = reinterpret_cast<uint8_t*>(f.Value.data()),
        .namelen = f.Name.size(),
        .valuelen = f.Value.size(),
        .flags = static_cast<uint8_t>(f.NeverIndex ? NGHTTP3_NV_FLAG_NEVER_INDEX : 0),
    });
  }
  nghttp3_buf prefix;
  nghttp3_buf lines;
  nghttp3_buf encoder_stream;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&lines);
  nghttp3_buf_init(&encoder_stream);
  const nghttp3_mem* mem = nghttp3_mem_default();
  // Covers the three returns below. The buffers were initialised empty, so freeing them is fine
  // even if encoding stopped before filling them.
  base::ScopeExit release([&] {
    nghttp3_buf_free(&prefix, mem);
    nghttp3_buf_free(&lines, mem);
    nghttp3_buf_free(&encoder_stream, mem);
  });
  if (int rv = nghttp3_qpack_encoder_encode(state_->encoder, &prefix, &lines, &encoder_stream, 0,
                                            nva.data(), nva.size());
      rv != 0) {
    return std::unexpected(libraryError("encoding", rv));
  }
  if (nghttp3_buf_len(&encoder_stream) != 0) {
    return std::unexpected(base::Error("qpack: encoder asked for the dynamic table"));
  }
  // Reached only after both checks, so on failure `out` keeps exactly what the caller had in it.
  out.insert(out.end(), prefix.pos, prefix.last);
  out.insert(out.end(), lines.pos, lines.last);
  return {};
}

}  // namespace quic::http3
