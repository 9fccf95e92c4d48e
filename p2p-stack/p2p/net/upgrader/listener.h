#pragma once

// A raw listener whose Accept yields upgraded connections. Its accept task upgrades every raw
// connection on a task of its own, within the accept time-out, and stops accepting while
// `threshold` upgraded connections wait to be taken.
// Threading: Accept and Close may be called from any thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/transport.h"

namespace p2p::upgrader {

class upgrader;

// A bound on upgraded connections waiting to be handed over.
class threshold {
 public:
  explicit threshold(int limit) : threshold_(limit) {}
  // Blocks while `limit` connections are waiting.
  void Wait();
  void Increment();
  void Decrement();

 private:
  base::Mutex mu_;
  std::condition_variable cond_;
  int count_ = 0;
  const int threshold_;
};

class listener final : public network::Listener {
 public:
  listener(std::shared_ptr<network::RawListener> raw, network::Transport& transport,
           std::shared_ptr<upgrader> upgrader);
  ~listener() override;

  // Starts the accept task; called once, right after construction.
  void Start();

  [[nodiscard]] base::Result<std::shared_ptr<network::CapableConn>> Accept() override;
  [[nodiscard]] network::NetAddr Addr() const override { return raw_->Addr(); }
  base::Result<void> Close() override;
  [[nodiscard]] multiaddr::Multiaddr Multiaddr() const override;

  // "<stream.Listener addr>"
  [[nodiscard]] std::string String() const;

 private:
  void handleIncoming(const base::Context& task_ctx);
  void upgradeOne(std::shared_ptr<network::RawConn> conn,
                  std::shared_ptr<network::ConnManagementScope> scope);

  std::shared_ptr<network::RawListener> raw_;
  network::Transport& transport_;
  std::shared_ptr<upgrader> upgrader_;
  std::shared_ptr<network::ResourceManager> rcmgr_;
  base::Chan<std::shared_ptr<network::CapableConn>> incoming_{0};
  std::optional<base::Error> err_;  // written by the accept task before incoming_ closes
  threshold threshold_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  base::WaitGroup upgrades_;
  std::once_flag close_once_;
  base::Result<void> close_result_;
  std::optional<base::Task> accept_task_;
};

}  // namespace p2p::upgrader
