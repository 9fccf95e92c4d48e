#pragma once

// The manager of a host that was given none: it tracks nothing and closes nothing.
// Threading: stateless, so every operation is thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p-stack/core/connmgr/conn_manager.h"

namespace p2p::connmgr {

class NullConnMgr final : public ConnManager {
 public:
  base::Result<void> CheckLimit(const GetConnLimiter& /*limiter*/) override { return {}; }
  base::Result<void> Close() override { return {}; }
  // An empty record, not none.
  std::optional<TagInfo> GetTagInfo(const peer::ID& /*p*/) override { return TagInfo{}; }
  bool IsProtected(const peer::ID& /*p*/, const std::string& /*tag*/) override { return false; }
  std::shared_ptr<network::Notifiee> Notifee() override {
    return std::make_shared<network::NoopNotifiee>();
  }
  void Protect(const peer::ID& /*p*/, const std::string& /*tag*/) override {}
  void TagPeer(const peer::ID& /*p*/, const std::string& /*tag*/, int /*value*/) override {}
  void TrimOpenConns(const base::Context& /*ctx*/) override {}
  bool Unprotect(const peer::ID& /*p*/, const std::string& /*tag*/) override { return false; }
  void UntagPeer(const peer::ID& /*p*/, const std::string& /*tag*/) override {}
  void UpsertTag(const peer::ID& /*p*/, const std::string& /*tag*/,
                 const std::function<int(int)>& /*upsert*/) override {}
};

}  // namespace p2p::connmgr
