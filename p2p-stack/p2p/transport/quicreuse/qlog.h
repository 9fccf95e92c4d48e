#pragma once

// The qlog files of traced QUIC connections: each connection's records go into a temporary file
// in the directory QLOGDIR names, and are compressed into the final file when its tracing ends,
// so a busy connection spends nothing on compression.

#include <cstddef>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "quic/config.h"
#include "quic/qlog/sink.h"

namespace p2p::quicreuse {

// What a qlogger buffers before it writes to its temporary file, and what it compresses through.
inline constexpr size_t kQlogBufferSize = 128 * 1024;

// The sink of one connection's qlog records. Not thread-safe: the connection's trace writer
// writes.
class qlogger final : public ::quic::qlog::Sink {
 public:
  // Closes the trace unless it was closed or aborted.
  ~qlogger() override;
  qlogger(const qlogger&) = delete;
  qlogger& operator=(const qlogger&) = delete;

  [[nodiscard]] base::Result<void> Write(base::ByteSpan data) override;
  // Compresses what was written (zstd, fastest level, 32 KiB window) into the final file. On
  // every way out the temporary file is gone; the first failure is returned. Once only.
  [[nodiscard]] base::Result<void> Close() override;
  // Closes the temporary file and removes it; no final file is made. Once only, instead of
  // Close.
  void Abort() override;

  [[nodiscard]] const std::string& Filename() const { return filename_; }
  [[nodiscard]] const std::string& TemporaryFilename() const { return temp_name_; }

 private:
  friend std::unique_ptr<qlogger> qloggerForDir(const std::string&, ::quic::protocol::Perspective,
                                                const ::quic::protocol::ConnectionID&,
                                                base::WallTime);
  qlogger(base::UniqueFd f, std::string temp_name, std::string filename);
  [[nodiscard]] base::Result<void> Flush();
  [[nodiscard]] base::Result<void> Compress();

  base::UniqueFd f_;
  const std::string temp_name_;
  const std::string filename_;
  base::Bytes buf_;
  bool closed_ = false;
};

// The time as qlog file names carry it, in UTC: 2024-03-05T14-07-09.25UTC (the fraction without
// trailing zeros, and no point when it is zero).
[[nodiscard]] std::string QlogTime(base::WallTime t);

// A qlogger for a new connection: "log_<time>_<client|server>_<connection ID>.qlog.zst" in
// `dir`, written through ".log_….qlog.swp". The directory is made (with its parents, 0755) for
// every connection; its failure ("creating the QLOGDIR failed: %s") or the temporary file's
// ("unable to create qlog file %s: %s") is logged and gives none: the connection goes on untraced.
[[nodiscard]] std::unique_ptr<qlogger> qloggerForDir(const std::string& dir,
                                                     ::quic::protocol::Perspective perspective,
                                                     const ::quic::protocol::ConnectionID& id,
                                                     base::WallTime now);

}  // namespace p2p::quicreuse
