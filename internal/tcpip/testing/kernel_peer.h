#pragma once

// A network namespace whose kernel holds a TUN device (no packet information) at 100.64.0.1/10,
// MTU 1280, and a stack instance at 100.64.0.2 joined to it by a pump: the far side of every
// kernel test is a real kernel socket in that namespace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/testing/netns.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/forwarding/packet_device.h"
#include "internal/dataPlane/tun/tun.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/testing/pump.h"

namespace zerla::tcpip::testing {

inline constexpr const char* kKernelAddress = "100.64.0.1";
inline constexpr const char* kStackAddress = "100.64.0.2";
inline constexpr const char* kTunName = "tcpt0";

// The stack's settings for kernel tests: a TIME-WAIT short enough to wait out, and the
// kernel's own minimum retransmission time-out, so that lossy rows finish in seconds.
[[nodiscard]] Options KernelTestOptions();

class KernelPeer {
 public:
  // Builds the namespace and the device; check Ready() (false: the failure is in Error()).
  explicit KernelPeer(Options options = KernelTestOptions());
  ~KernelPeer();

  [[nodiscard]] bool Ready() const { return !error_; }
  [[nodiscard]] const std::string& Error() const { return *error_; }
  // Starts the pump with these impairments (kernel to stack, stack to kernel).
  void StartPump(Impairment to_stack = {}, Impairment to_kernel = {}, uint64_t seed = 1);
  void StopPump() { pump_.reset(); }

  [[nodiscard]] Stack& stack() { return *stack_; }
  [[nodiscard]] base::testing::NetnsFixture& netns() { return netns_; }
  [[nodiscard]] const std::string& ns() const { return ns_; }

  // Kernel sockets of the namespace, blocking, with two-minute send and receive time-outs
  // so that a broken stack fails a test instead of hanging it.
  [[nodiscard]] base::Result<base::UniqueFd> KernelListen(uint16_t port);
  [[nodiscard]] base::Result<base::UniqueFd> KernelSocket();
  // Runs `argv` in the namespace.
  [[nodiscard]] base::Result<std::string> Exec(std::vector<std::string> argv);

 private:
  base::testing::NetnsFixture netns_;
  std::string ns_;
  std::optional<tun::TUN> tun_;
  std::unique_ptr<forwarding::PacketDevice> device_;
  std::unique_ptr<Stack> stack_;
  std::unique_ptr<Pump> pump_;
  std::optional<std::string> error_;
};

// Connects a kernel socket of `peer` to the stack's `port`; errno on failure.
[[nodiscard]] base::Result<base::UniqueFd> KernelConnect(KernelPeer& peer, uint16_t port);
[[nodiscard]] base::Result<base::UniqueFd> KernelAccept(int listener);

}  // namespace zerla::tcpip::testing
