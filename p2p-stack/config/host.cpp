#include "p2p-stack/config/host.h"

namespace p2p::config {

closableBasicHost::closableBasicHost(std::unique_ptr<graph::App> app,
                                     std::shared_ptr<basic::BasicHost> h,
                                     std::unique_ptr<base::Task> dialer_watcher)
    : app_(std::move(app)), host_(std::move(h)), dialerWatcher_(std::move(dialer_watcher)) {}

closableBasicHost::~closableBasicHost() { (void)Close(); }

base::Result<void> closableBasicHost::Close() {
  std::call_once(closeOnce_, [&] {
    (void)app_->Stop();
    (void)host_->Close();
    // Closing the host closed its AutoNAT and with it the dialer swarm, which ends the watcher.
    if (dialerWatcher_) dialerWatcher_->Join();
  });
  return {};
}

}  // namespace p2p::config
