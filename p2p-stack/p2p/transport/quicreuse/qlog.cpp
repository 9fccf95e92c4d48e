/*
 * Streams one connection's trace to a hidden temporary file and turns that into a zstd file once
 * tracing ends. qloggerForDir makes the directory and opens the temporary file; Write gathers
 * small records in memory and Flush passes them on; Close flushes, rewinds, compresses through the
 * same descriptor and unlinks the temporary name. Abort skips the compression and only cleans up.
 * Both set closed_ first, which turns later writes into errors and leaves the destructor nothing
 * to do.
 */
#include "p2p-stack/p2p/transport/quicreuse/qlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "p2p-stack/p2p/transport/quicreuse/log.h"

namespace p2p::quicreuse {
namespace {

// The fastest level and a 32 KiB window: qlogs are text that compresses well enough, and
// decompressing them must not need much memory.
constexpr int kZstdLevel = 1;
constexpr int kZstdWindowLog = 15;

// write may take fewer bytes than asked, so the span shrinks by what was taken until nothing is
// left; an interrupted call is repeated.
base::Result<void> WriteAll(int fd, base::ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errno(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// `dir` and its missing parents, readable but not writable by others.
base::Result<void> MakeDirectories(const std::string& dir) {
  std::filesystem::path path;
  // Works from the top down: "/a/b" tries "/", "/a" and "/a/b" in turn. A directory that exists is
  // accepted, even if another process made it a moment ago.
  for (const auto& part : std::filesystem::path(dir)) {
    path /= part;
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    // Saved at once because is_directory may change errno. A name taken by something other than a
    // directory is reported as ENOTDIR.
    const int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(path)) continue;
    return std::unexpected(base::Wrap(base::Errno(err == EEXIST ? ENOTDIR : err),
                                      fmt::format("mkdir {}", path.string())));
  }
  return {};
}

}  // namespace

std::string QlogTime(base::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Nine padded digits keep the leading zeros: 250 ms is "250000000" and is cut to "25", while 1
    // ns stays "000000001". A nonzero value guarantees a digit to stop at.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "UTC";
}

qlogger::qlogger(base::UniqueFd f, std::string temp_name, std::string filename)
    : f_(std::move(f)), temp_name_(std::move(temp_name)), filename_(std::move(filename)) {
  buf_.reserve(kQlogBufferSize);
}

qlogger::~qlogger() {
  if (!closed_) (void)Close();
}

base::Result<void> qlogger::Write(base::ByteSpan data) {
  if (closed_) return std::unexpected(base::Error("qlog: write after close"));
  // Flushing before either path below keeps the records in order and buf_ within its reserved
  // 131072 bytes: with 131000 buffered, a record of 100 forces a flush and is then buffered alone.
  if (buf_.size() + data.size() > kQlogBufferSize) {
    if (auto ok = Flush(); !ok) return ok;
  }
  // A record that fills the buffer by itself goes straight to the file; buf_ is empty at this
  // point.
  if (data.size() >= kQlogBufferSize) return WriteAll(f_.get(), data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

base::Result<void> qlogger::Flush() {
  auto ok = WriteAll(f_.get(), buf_);
  buf_.clear();
  return ok;
}

base::Result<void> qlogger::Compress() {
  if (auto ok = Flush(); !ok) return ok;
  if (::lseek(f_.get(), 0, SEEK_SET) < 0) return std::unexpected(base::Errno(errno));
  base::UniqueFd out(::open(filename_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return std::unexpected(base::Errno(errno));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return std::unexpected(base::Error("qlog: zstd: out of memory"));
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kZstdWindowLog);
  base::Bytes in(kQlogBufferSize);
  base::Bytes compressed(kQlogBufferSize);
  for (bool last = false; !last;) {
    const ssize_t n = ::read(f_.get(), in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errno(errno));
    }
    // End of file still takes one more pass with empty input, because ZSTD_e_end is what finishes
    // the frame; an empty trace thus gives a valid frame too.
    last = n == 0;
    ZSTD_inBuffer input{in.data(), static_cast<size_t>(n), 0};
    for (bool done = false; !done;) {
      ZSTD_outBuffer output{compressed.data(), compressed.size(), 0};
      const size_t left =
          ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) {
        return std::unexpected(base::Errorf("qlog: zstd: {}", ZSTD_getErrorName(left)));
      }
      if (auto ok = WriteAll(out.get(), base::ByteSpan(compressed.data(), output.pos)); !ok) {
        return ok;
      }
      // Before the end, a chunk is done when its input is used up, even if the encoder still holds
      // data; at the end, only a return of 0 says that all output is drained.
      done = last ? left == 0 : input.pos == input.size;
    }
  }
  // Closed by hand, since a late write error may show up only in close and a destructor could not
  // return it.
  if (::close(out.release()) != 0) return std::unexpected(base::Errno(errno));
  return {};
}

base::Result<void> qlogger::Close() {
  if (closed_) return std::unexpected(base::Error("qlog: closed twice"));
  closed_ = true;
  auto ok = Compress();
  f_.reset();
  // The temporary file goes even after a failed compression; an unlink error counts only if
  // nothing failed earlier.
  if (::unlink(temp_name_.c_str()) != 0 && ok) ok = std::unexpected(base::Errno(errno));
  return ok;
}

void qlogger::Abort() {
  if (closed_) return;
  closed_ = true;
  buf_.clear();
  f_.reset();
  // Nobody is told: the trace is dropped whether or not the name could be removed.
  (void)::unlink(temp_name_.c_str());
}

std::unique_ptr<qlogger> qloggerForDir(const std::string& dir,
                                       ::quic::protocol::Perspective perspective,
                                       const ::quic::protocol::ConnectionID& id,
                                       base::WallTime now) {
  if (auto ok = MakeDirectories(dir); !ok) {
    logger().Errorf("creating the QLOGDIR failed: {}", ok.error().Message());
    return nullptr;
  }
  const std::string time = QlogTime(now);
  const char* role = perspective == ::quic::protocol::Perspective::kClient ? "client" : "server";
  const std::string conn_id = id.String();
  const std::string filename =
      fmt::format("{}{}log_{}_{}_{}.qlog.zst", dir, '/', time, role, conn_id);
  const std::string temp = fmt::format("{}{}.log_{}_{}_{}.qlog.swp", dir, '/', time, role, conn_id);
  base::UniqueFd f(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f) {
    logger().Errorf("unable to create qlog file {}: {}", temp, base::Errno(errno).Message());
    return nullptr;
  }
  return std::unique_ptr<qlogger>(new qlogger(std::move(f), temp, filename));
}

}  // namespace p2p::quicreuse
