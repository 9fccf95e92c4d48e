#pragma once

// PeerProcess: the peer program as a child process, with its stdin and stdout on pipes, for
// tests and benchmarks that need the other end of a connection in another process.
// Threading: one thread at a time. Ownership: owns the child; the destructor closes its stdin,
// which ends it, and waits for it (killing it after a watchdog).

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace e2e {

class PeerProcess {
 public:
  // Starts `program` with `args`; the first line it prints (its peer ID and listen address) is
  // read before this returns.
  [[nodiscard]] static base::Result<std::unique_ptr<PeerProcess>> Start(
      const std::string& program, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  [[nodiscard]] const std::string& PeerID() const { return peer_id_; }
  [[nodiscard]] const std::string& Address() const { return address_; }

  // The next line of the child's stdout, waiting at most `watchdog`.
  [[nodiscard]] base::Result<std::string> ReadLine(base::Duration watchdog);
  // Reads lines until one starts with `prefix`, which it returns.
  [[nodiscard]] base::Result<std::string> WaitFor(const std::string& prefix,
                                                  base::Duration watchdog);
  [[nodiscard]] base::Result<void> Command(const std::string& line);

 private:
  PeerProcess() = default;

  pid_t pid_ = -1;
  base::UniqueFd in_;
  base::UniqueFd out_;
  std::string buffered_;
  std::string peer_id_;
  std::string address_;
};

}  // namespace e2e
