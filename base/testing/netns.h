#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::testing {

// Network namespaces for one test, with the veth pairs, bridges and addresses inside them.
// Everything lives inside the namespaces, so deleting them removes it all, and nothing touches
// the host's own namespace. Names are "zt-<pid>-<n>-<label>": the destructor deletes this
// fixture's namespaces, and every new fixture first sweeps the "zt-" namespaces whose creating
// process is gone, so a test that crashed or was killed leaves nothing behind for long.
// Needs root. Not thread-safe; use one fixture from the test's main thread.
class NetnsFixture {
 public:
  NetnsFixture();
  ~NetnsFixture();
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  // A new namespace with its loopback up; returns its full name. `label` is a few letters,
  // digits or dashes that say what the namespace is for.
  [[nodiscard]] Result<std::string> AddNamespace(std::string_view label);
  // A veth pair: `link_a` in `ns_a` and `link_b` in `ns_b` (both down).
  [[nodiscard]] Result<void> AddVeth(const std::string& ns_a, const std::string& link_a,
                                     const std::string& ns_b, const std::string& link_b);
  // A bridge without spanning tree (ports forward at once), down.
  [[nodiscard]] Result<void> AddBridge(const std::string& ns, const std::string& bridge);
  [[nodiscard]] Result<void> SetMaster(const std::string& ns, const std::string& link,
                                       const std::string& bridge);
  // An address in CIDR form ("192.0.2.1/24", "2001:db8::1/64"). IPv6 addresses skip duplicate
  // address detection so that they are usable at once.
  [[nodiscard]] Result<void> AddAddress(const std::string& ns, const std::string& link,
                                        const std::string& cidr);
  [[nodiscard]] Result<void> LinkUp(const std::string& ns, const std::string& link);

  // Runs `argv` inside `ns` and returns its output (see RunCommand).
  [[nodiscard]] Result<std::string> Exec(const std::string& ns, std::vector<std::string> argv);
  // Runs `fn` on a thread of its own that has entered `ns`, and returns when `fn` has. Sockets
  // made there belong to the namespace for good and may be used from any thread afterwards;
  // threads started there are in the namespace too.
  [[nodiscard]] Result<void> Run(const std::string& ns, const std::function<void()>& fn);

  // Deletes the "zt-" namespaces whose creating process has exited.
  static void SweepStale();

 private:
  std::vector<std::string> namespaces_;
  int next_ = 0;
};

}  // namespace base::testing
