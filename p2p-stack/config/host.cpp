#include "p2p-stack/config/host.h"

namespace p2p::config {

closableBasicHost::closableBasicHost(std::unique_ptr<graph::App> app,
                                     std::shared_ptr<basic::BasicHost> h,
                                     std::vector<std::unique_ptr<base::Task>> dialer_watchers)
    : app_(std::move(app)), host_(std::move(h)), dialerWatchers_(std::move(dialer_watchers)) {}

closableBasicHost::~closableBasicHost() { (void)Close(); }

base::Result<void> closableBasicHost::Close() {
  std::call_once(closeOnce_, [&] {
    (void)app_->Stop();
    (void)host_->Close();
    // Closing the host closed its AutoNAT services and with them the dialer swarms, which ends
    // the watchers.
    for (auto& watcher : dialerWatchers_) watcher->Join();
  });
  return {};
}

}  // namespace p2p::config
