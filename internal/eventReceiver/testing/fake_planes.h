#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "internal/eventReceiver/services.h"

namespace zerla::eventReceiver::testing {

// A data plane that records every handler call and answers like the real one: {} on success,
// {"error": text} once `Fail` was called, and `status` for EventGetStatus. Thread-safe.
class FakeDataPlane final : public DataPlaneEvents {
 public:
  struct Call {
    std::string handler;
    nlohmann::json data;
  };
  explicit FakeDataPlane(nlohmann::json status = nlohmann::json::object())
      : status_(std::move(status)) {}

  void Fail(std::string text);
  // Fails the n-th call (counting from 1) and every later one with `text`.
  void FailAt(int n, std::string text);
  [[nodiscard]] std::vector<Call> Calls() const;

  nlohmann::json EventAddForwardingRule(const nlohmann::json& data) override;
  nlohmann::json EventExitNode(const nlohmann::json& data) override;
  nlohmann::json EventGetStatus(const nlohmann::json& data) override;
  nlohmann::json EventNewJoinedPeer(const nlohmann::json& data) override;
  nlohmann::json EventRemoveForwardingRule(const nlohmann::json& data) override;
  nlohmann::json EventRemoveJoinedPeer(const nlohmann::json& data) override;
  nlohmann::json EventRouteToExitNode(const nlohmann::json& data) override;
  nlohmann::json EventUpdateTunAddr(const nlohmann::json& data) override;

 private:
  nlohmann::json Answer(const char* handler, const nlohmann::json& data);

  const nlohmann::json status_;
  mutable base::Mutex mu_;
  std::optional<std::string> failure_;
  std::optional<std::pair<size_t, std::string>> fail_at_;
  std::vector<Call> calls_;
};

// A status query that answers `status`.
class FakeStatus final : public StatusSource {
 public:
  explicit FakeStatus(nlohmann::json status) : status_(std::move(status)) {}
  nlohmann::json EventGetStatus(const nlohmann::json&) override { return status_; }

 private:
  const nlohmann::json status_;
};

// Installs `services` for its lifetime and then none.
class ScopedEventServices {
 public:
  explicit ScopedEventServices(EventServices services) { SetEventServices(std::move(services)); }
  ~ScopedEventServices() { SetEventServices({}); }
  ScopedEventServices(const ScopedEventServices&) = delete;
  ScopedEventServices& operator=(const ScopedEventServices&) = delete;
};

}  // namespace zerla::eventReceiver::testing
