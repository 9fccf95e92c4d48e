/*
 * Passes each admit or refuse decision to one observer object. The interface declares a callback
 * per kind of decision, and a small value type beside it owns a shared reporter and forwards to it
 * after a null test, so callers need no test of their own. The manager keeps one such value and
 * hands it to the scopes it creates. Forwarding is a plain synchronous call without a lock or a
 * queue, so the reporter's work adds to the time of the caller's operation.
 */
#pragma once

// The optional observer of the manager's decisions, and the holder through which the manager
// and its scopes call it (a holder without a reporter does nothing).
// Threading: called from every thread that opens, attaches or reserves; must be thread-safe.

#include <memory>
#include <string>
#include <utility>

#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"

namespace p2p::resource_manager {

class MetricsReporter {
 public:
  virtual ~MetricsReporter() = default;
  virtual void AllowConn(network::Direction dir, bool usefd) = 0;
  virtual void AllowMemory(int size) = 0;
  virtual void AllowPeer(const peer::ID& p) = 0;
  virtual void AllowProtocol(const protocol::ID& proto) = 0;
  virtual void AllowService(const std::string& svc) = 0;
  virtual void AllowStream(const peer::ID& p, network::Direction dir) = 0;
  virtual void BlockConn(network::Direction dir, bool usefd) = 0;
  virtual void BlockMemory(int size) = 0;
  virtual void BlockPeer(const peer::ID& p) = 0;
  virtual void BlockProtocol(const protocol::ID& proto) = 0;
  // The two pair refusals, protocol with peer and service with peer, have no Allow counterpart.
  virtual void BlockProtocolPeer(const protocol::ID& proto, const peer::ID& p) = 0;
  virtual void BlockService(const std::string& svc) = 0;
  virtual void BlockServicePeer(const std::string& svc, const peer::ID& p) = 0;
  virtual void BlockStream(const peer::ID& p, network::Direction dir) = 0;
};

// The methods are const although the reporter's are not, since a const shared_ptr still gives a
// non-const target. Copies of the holder share one reporter.
class metrics {
 public:
  metrics() = default;
  // A null reporter is accepted and gives the same holder as the default constructor.
  explicit metrics(std::shared_ptr<MetricsReporter> reporter) : reporter_(std::move(reporter)) {}

  void AllowConn(network::Direction dir, bool usefd) const {
    if (reporter_) reporter_->AllowConn(dir, usefd);
  }
  void AllowMemory(int size) const {
    if (reporter_) reporter_->AllowMemory(size);
  }
  void AllowPeer(const peer::ID& p) const {
    if (reporter_) reporter_->AllowPeer(p);
  }
  void AllowProtocol(const protocol::ID& proto) const {
    if (reporter_) reporter_->AllowProtocol(proto);
  }
  void AllowService(const std::string& svc) const {
    if (reporter_) reporter_->AllowService(svc);
  }
  void AllowStream(const peer::ID& p, network::Direction dir) const {
    if (reporter_) reporter_->AllowStream(p, dir);
  }
  void BlockConn(network::Direction dir, bool usefd) const {
    if (reporter_) reporter_->BlockConn(dir, usefd);
  }
  void BlockMemory(int size) const {
    if (reporter_) reporter_->BlockMemory(size);
  }
  void BlockPeer(const peer::ID& p) const {
    if (reporter_) reporter_->BlockPeer(p);
  }
  void BlockProtocol(const protocol::ID& proto) const {
    if (reporter_) reporter_->BlockProtocol(proto);
  }
  void BlockProtocolPeer(const protocol::ID& proto, const peer::ID& p) const {
    if (reporter_) reporter_->BlockProtocolPeer(proto, p);
  }
  void BlockService(const std::string& svc) const {
    if (reporter_) reporter_->BlockService(svc);
  }
  void BlockServicePeer(const std::string& svc, const peer::ID& p) const {
    if (reporter_) reporter_->BlockServicePeer(svc, p);
  }
  void BlockStream(const peer::ID& p, network::Direction dir) const {
    if (reporter_) reporter_->BlockStream(p, dir);
  }

 private:
  // No method here reassigns it, so concurrent calls read it without a lock. Replacing the whole
  // holder has to come before such calls, as WithMetricsReporter does.
  std::shared_ptr<MetricsReporter> reporter_;
};

}  // namespace p2p::resource_manager
