#pragma once

// The two ends of the QUIC bulk benchmark: the settings both ends share, the figures a process
// reports about itself, and the second process (the benchmark program started again with
// "peer <mode>"). The peer prints "<mode> <port>" once it listens on 127.0.0.1:<port>, answers
// "stats" on stdin with one line of its figures and ends when its stdin ends. Modes:
//   quic       accepts QUIC connections; reads every stream to its end and answers one byte,
//              echoes every datagram
//   quic-metrics
//              the same with the metrics tracer that nodes install on every connection
//   quic-idle  accepts QUIC connections and holds them, with no thread of its own per connection
//   udp-sink   counts 1200-byte UDP datagrams (recvmmsg, 64 a call)
//   udp-gro    the same with UDP generic receive offload, so segmented sends arrive whole
//   udp-echo   sends every UDP datagram back
//   udp-echo-hand-off
//              the same through a hand-off socket (hand_off_udp.h): read by its loop thread,
//              sent back by a task of its own

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "quic/config.h"
#include "quic/tls_config.h"

namespace e2e::bench {

// One process's resource use and counters; the counters a mode does not keep stay 0.
struct Figures {
  double cpu_seconds = 0;  // user + system, all threads
  int64_t threads = 0;
  int64_t rss_kib = 0;
  int64_t intake_drops = 0;  // QUIC packets a connection refused because its intake was full
  int64_t udp_bytes = 0;
  double udp_span_seconds = 0;  // first to last datagram received
};

// This process's CPU time, threads and resident memory.
[[nodiscard]] Figures SelfFigures();
[[nodiscard]] std::string FormatFigures(const Figures& f);
[[nodiscard]] std::optional<Figures> ParseFigures(std::string_view line);

// The agent's QUIC settings (datagrams on, hence the low-latency regime).
[[nodiscard]] quic::Config BenchQuicConfig();
// A TLS configuration for one handshake, of either side, on a fresh identity.
[[nodiscard]] quic::handshake::TLSConfig BenchTLSConfig();

// A UDP socket bound to 127.0.0.1 on an ephemeral port, with large buffers.
[[nodiscard]] base::Result<base::UniqueFd> BindLoopbackUdp();
[[nodiscard]] base::Result<uint16_t> LocalPort(int fd);

// The peer's main; returns the exit status.
int RunPeer(std::string_view mode);

}  // namespace e2e::bench
