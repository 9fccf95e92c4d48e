#include "p2p-stack/config/host.h"

namespace p2p::config {

closableHost::closableHost(std::unique_ptr<graph::App> app, std::shared_ptr<host::Host> h,
                           std::vector<std::unique_ptr<base::Task>> dialer_watchers)
    : app_(std::move(app)), host_(std::move(h)), dialerWatchers_(std::move(dialer_watchers)) {}

closableHost::~closableHost() { (void)closeNode(); }

base::Result<void> closableHost::closeNode() {
  std::call_once(closeOnce_, [&] {
    (void)app_->Stop();
    closed_ = host_->Close();
    // Closing the host closed its AutoNAT services and with them the dialer swarms, which ends
    // the watchers.
    for (auto& watcher : dialerWatchers_) watcher->Join();
  });
  return closed_;
}

}  // namespace p2p::config
