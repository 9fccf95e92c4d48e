/*
 * Implements the recording data plane used by tests. Each handler goes through Answer, which
 * stores the call and picks the reply under the same mutex that guards the failure settings, so a
 * test may change them while events arrive.
 */
#include "internal/eventReceiver/testing/fake_planes.h"

namespace zerla::eventReceiver::testing {

using nlohmann::json;

void FakeDataPlane::Fail(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

void FakeDataPlane::FailAt(int n, std::string text) {
  std::lock_guard lock(mu_);
  fail_at_.emplace(static_cast<size_t>(n), std::move(text));
}

std::vector<FakeDataPlane::Call> FakeDataPlane::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

json FakeDataPlane::Answer(const char* handler, const json& data) {
  std::lock_guard lock(mu_);
  calls_.push_back({handler, data});
  // The call just stored counts: with n = 2 the first call succeeds and the second fails. Storing
  // the text in `failure_` makes later calls fail too, and replaces a text set by Fail.
  if (fail_at_ && calls_.size() >= fail_at_->first) failure_ = fail_at_->second;
  if (failure_) return json{{"error", *failure_}};
  return json::object();
}

json FakeDataPlane::EventAddForwardingRule(const json& d) {
  return Answer("EventAddForwardingRule", d);
}
json FakeDataPlane::EventExitNode(const json& d) { return Answer("EventExitNode", d); }
json FakeDataPlane::EventGetStatus(const json& d) {
  // Recorded and counted for FailAt, but the answer is dropped: the status is returned even while
  // the other handlers fail.
  Answer("EventGetStatus", d);
  return status_;
}
json FakeDataPlane::EventNewJoinedPeer(const json& d) { return Answer("EventNewJoinedPeer", d); }
json FakeDataPlane::EventRemoveForwardingRule(const json& d) {
  return Answer("EventRemoveForwardingRule", d);
}
json FakeDataPlane::EventRemoveJoinedPeer(const json& d) {
  return Answer("EventRemoveJoinedPeer", d);
}
json FakeDataPlane::EventRouteToExitNode(const json& d) {
  return Answer("EventRouteToExitNode", d);
}
json FakeDataPlane::EventUpdateTunAddr(const json& d) { return Answer("EventUpdateTunAddr", d); }

}  // namespace zerla::eventReceiver::testing
