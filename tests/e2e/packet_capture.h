#pragma once

// PacketCapture: dumpcap capturing the packets of one interface (the UDP datagrams of the
// loopback unless told otherwise) into a file, for tests that check what went over the wire.
// The capture runs in the network namespace of the thread that starts it.
// Threading: one thread at a time. Ownership: owns the dumpcap child; the destructor kills a
// capture that was not stopped and waits for it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace e2e {

class PacketCapture {
 public:
  // Starts `dumpcap` writing what passes the capture `filter` on `interface` to `file`; returns
  // once every packet from then on is kept.
  [[nodiscard]] static base::Result<std::unique_ptr<PacketCapture>> Start(
      const std::string& dumpcap, const std::string& file, base::Duration watchdog,
      const std::string& interface = "lo", const std::string& filter = "udp");
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Waits until dumpcap has written at least `count` packets to the file. Stopping earlier
  // could lose the last ones: dumpcap drops what the kernel still holds for it when it ends.
  [[nodiscard]] base::Result<void> WaitForPackets(uint64_t count, base::Duration watchdog);
  // Ends the capture, which completes the file.
  [[nodiscard]] base::Result<void> Stop(base::Duration watchdog);

 private:
  PacketCapture() = default;
  // Appends what dumpcap wrote to its diagnostics until `deadline`, or fails once it has closed
  // them.
  [[nodiscard]] base::Result<void> ReadDiagnostics(base::Time deadline);
  [[nodiscard]] uint64_t PacketsWritten() const;

  pid_t pid_ = -1;
  base::UniqueFd diagnostics_;
  std::string text_;
};

}  // namespace e2e
