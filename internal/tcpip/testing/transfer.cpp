/*
 * Generates a repeatable byte stream, sends it and hashes what arrives at the other end. WriteWith
 * and ReadWith hold the two loops, and the public functions supply only the call that moves bytes,
 * for a stack connection, a kernel descriptor or nothing at all. A transfer is intact when the
 * reader's hash equals the writer's, or PatternHash for the same size and seed.
 */
#include "internal/tcpip/testing/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.h"

namespace zerla::tcpip::testing {
namespace {

constexpr size_t kChunk = 64 * 1024;

// FNV-1a, byte by byte: order-sensitive, which is the point.
class Hash {
 public:
  void Add(std::span<const uint8_t> data) {
    for (uint8_t b : data) h_ = (h_ ^ b) * 0x100000001b3ULL;
  }
  [[nodiscard]] uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

void FillPattern(std::span<uint8_t> out, size_t offset, uint64_t seed) {
  for (size_t i = 0; i < out.size(); ++i) {
    // Each byte depends only on its absolute offset and the seed, so chunk boundaries do not
    // matter. Offset 13 is byte 5 of word 1, a shift of 40 bits; with seed 1, word 0 is just 1,
    // giving the bytes 1, 0, 0 and so on.
    uint64_t x = (offset + i) / 8 * 0x9e3779b97f4a7c15ULL + seed;
    out[i] = static_cast<uint8_t>(x >> (8 * ((offset + i) % 8)));
  }
}

// Writes the pattern through `write` (which writes at least one byte or fails); its hash.
template <typename WriteFn>
base::Result<uint64_t> WriteWith(size_t size, uint64_t seed, WriteFn write) {
  Hash hash;
  std::vector<uint8_t> chunk(kChunk);
  for (size_t off = 0; off < size;) {
    // The last part may be short: 100,000 bytes go as 65,536 and then 34,464.
    auto part = std::span(chunk).first(std::min(kChunk, size - off));
    FillPattern(part, off, seed);
    hash.Add(part);
    // A write may take only part of the span, so the rest is offered again. The hash already
    // covers the whole part and must not be added to here.
    for (size_t done = 0; done < part.size();) {
      base::Result<size_t> n = write(std::span<const uint8_t>(part.subspan(done)));
      if (!n) return std::unexpected(n.error());
      done += *n;
    }
    off += part.size();
  }
  return hash.Value();
}

// Reads through `read` (0 at the end) until the end; the hash, and the size in `size`.
template <typename ReadFn>
base::Result<uint64_t> ReadWith(size_t& size, ReadFn read) {
  Hash hash;
  std::vector<uint8_t> buf(kChunk);
  // Counts as data arrives, so after a failed read it still tells how far the stream got.
  size = 0;
  for (;;) {
    base::Result<size_t> n = read(std::span<uint8_t>(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return hash.Value();
    hash.Add(std::span(buf).first(*n));
    size += *n;
  }
}

}  // namespace

uint64_t PatternHash(size_t size, uint64_t seed) {
  // This writer accepts everything and cannot fail, so the result is dereferenced unchecked.
  return *WriteWith(size, seed,
                    [](std::span<const uint8_t> d) -> base::Result<size_t> { return d.size(); });
}

base::Result<uint64_t> WritePattern(util::Conn& conn, size_t size, uint64_t seed,
                                    std::optional<base::Time> deadline) {
  // The deadline is one fixed moment for the whole transfer, not renewed for each write.
  return WriteWith(size, seed, [&](std::span<const uint8_t> d) { return conn.Write(d, deadline); });
}

base::Result<uint64_t> ReadAll(util::Conn& conn, size_t& size, std::optional<base::Time> deadline) {
  return ReadWith(size, [&](std::span<uint8_t> b) { return conn.Read(b, deadline); });
}

base::Result<uint64_t> WritePatternFd(int fd, size_t size, uint64_t seed) {
  return WriteWith(size, seed, [fd](std::span<const uint8_t> d) -> base::Result<size_t> {
    for (;;) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
      // the process. Only EINTR is retried; a send time-out comes back as an error.
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return std::unexpected(base::Wrap(base::Errno(errno), "send"));
    }
  });
}

base::Result<uint64_t> ReadAllFd(int fd, size_t& size) {
  return ReadWith(size, [fd](std::span<uint8_t> b) -> base::Result<size_t> {
    for (;;) {
      // Zero means that the peer has finished writing, which ends ReadWith.
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return std::unexpected(base::Wrap(base::Errno(errno), "recv"));
    }
  });
}

}  // namespace zerla::tcpip::testing
