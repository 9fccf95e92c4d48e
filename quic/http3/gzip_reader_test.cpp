// The gzip body reader over an in-memory body.
#include "quic/http3/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quic/quicvarint/io.h"

namespace quic::http3 {
namespace {

// A body handing out `data` `chunk` bytes at a time, the last ones together with the end.
class memoryBody final : public ReadCloser {
 public:
  // A body of 10 bytes with a chunk of 4 yields 4, 4, then 2 bytes together with kEOF. Once
  // drained, n is 0 and kEOF comes again, so an empty body ends on its first read.
  memoryBody(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  IOResult Read(std::span<uint8_t> p) override {
    const size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return IOResult{.n = n, .err = pos_ == data_.size() ? std::optional(base::kEOF) : std::nullopt};
  }
  base::Result<void> Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Compresses `total` bytes of `fill`, made `chunk` bytes at a time, so that a large input is
// never held whole.
std::string gzipOf(size_t total, char fill, size_t chunk = 1 << 20) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One block serves all rounds, since the input is a single repeated byte; only the length handed
  // to zlib shrinks for the last round.
  const std::string in(std::min(chunk, total), fill);
  std::string out;
  std::vector<char> buf(1 << 16);
  for (size_t left = total;;) {
    const size_t n = std::min(left, in.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(n);
    // Z_FINISH goes with the last block only; it makes deflate write out what it still holds and
    // the gzip trailer.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer may mean more is pending, so deflate is called until it leaves room. By
    // then it has taken the whole input block, and next_in can be reset.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

struct drained {
  std::string bytes;
  std::optional<base::Error> err;
};

drained drain(ReadCloser& r) {
  drained got;
  // Smaller than the 5000-byte plain text, which therefore takes at least seven reads to come out.
  std::vector<uint8_t> buf(777);
  for (;;) {
    IOResult res = r.Read(buf);
    // The bytes are taken before the error is looked at, because one read may bring both.
    got.bytes.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) {
      got.err = res.err;
      return got;
    }
  }
}

TEST(GzipReaderTest, Streams) {
  const std::string hello = gzipOf(5000, 'h');
  std::string cut = hello;
  // A gzip trailer is a four-byte checksum and a four-byte length. Dropping the length leaves the
  // compressed data whole, so all 5000 bytes come out before the unexpected end.
  cut.resize(cut.size() - 4);
  struct Case {
    const char* name;
    std::string body;
    std::string plain;
    const base::Error* end;
    const char* message;  // when the end is no sentinel
  };
  const Case cases[] = {
      {"one member", hello, std::string(5000, 'h'), &base::kEOF, nullptr},
      {"two members", hello + gzipOf(3, 'x'), std::string(5000, 'h') + "xxx", &base::kEOF, nullptr},
      {"empty body", "", "", &base::kEOF, nullptr},
      {"cut short", cut, std::string(5000, 'h'), &quicvarint::ErrUnexpectedEOF(), nullptr},
      {"header cut short", hello.substr(0, 5), "", &quicvarint::ErrUnexpectedEOF(), nullptr},
      {"not gzip", "plain text, longer than a gzip header", "", nullptr, "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    // Chunks of one byte put a read boundary between any two bytes of the body, header and trailer
    // included.
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(fmt::format("{}, chunks of {}", c.name, chunk));
      // Shared with the reader, so that the test can still look at `closed` after the reader's
      // Close.
      auto body = std::make_shared<memoryBody>(c.body, chunk);
      gzipReader reader(body);
      drained got = drain(reader);
      EXPECT_EQ(got.bytes, c.plain);
      ASSERT_TRUE(got.err);
      if (c.end != nullptr) {
        EXPECT_TRUE(got.err->Is(*c.end)) << *got.err;
      } else {
        EXPECT_EQ(got.err->Message(), c.message);
      }
      // The end stays the end.
      std::vector<uint8_t> buf(16);
      IOResult again = reader.Read(buf);
      EXPECT_EQ(again.n, 0u);
      ASSERT_TRUE(again.err);
      EXPECT_EQ(again.err->Message(), got.err->Message());
      ASSERT_TRUE(reader.Close());
      EXPECT_TRUE(body->closed);
    }
  }
}

// Takes the number from a line such as "VmRSS: 1234 kB", here 1234 * 1024 bytes. Lines whose
// second field is no number fail the extraction and are passed over; without a VmRSS line the
// result is -1.
int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    int64_t kib = 0;
    if (fields >> key >> kib && key == "VmRSS:") return kib * 1024;
  }
  return -1;
}

TEST(GzipReaderTest, BombIsReadInBoundedMemory) {
  constexpr size_t kPlain = size_t{256} << 20;
  const std::string bomb = gzipOf(kPlain, '\0');
  EXPECT_LT(bomb.size(), size_t{300} << 10);
  gzipReader reader(std::make_shared<memoryBody>(bomb, 16 << 10));
  std::vector<uint8_t> buf(64 << 10);
  // Measured after the input is compressed and the buffers are filled, so their memory is not
  // counted as growth.
  const int64_t before = residentBytes();
  ASSERT_GT(before, 0);
  int64_t peak = before;
  size_t total = 0;
  bool allZero = true;
  for (size_t reads = 0;; ++reads) {
    IOResult got = reader.Read(buf);
    total += got.n;
    allZero = allZero && std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got.n),
                                     [](uint8_t b) { return b == 0; });
    // 256 reads deliver at most 16 MiB, so the 256 MiB are sampled at least 16 times without
    // opening the status file for each read.
    if (reads % 256 == 0) peak = std::max(peak, residentBytes());
    if (got.err) {
      EXPECT_TRUE(got.err->Is(base::kEOF)) << *got.err;
      break;
    }
  }
  // The loop can end between two samples, so the final state is measured too.
  peak = std::max(peak, residentBytes());
  EXPECT_EQ(total, kPlain);
  EXPECT_TRUE(allZero);
  RecordProperty("resident_growth_bytes", std::to_string(peak - before));
  EXPECT_LT(peak - before, int64_t{1} << 20) << "resident memory grew by " << peak - before;
}

}  // namespace
}  // namespace quic::http3
