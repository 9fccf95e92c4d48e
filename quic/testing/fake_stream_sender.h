/*
 * Gives stream tests the two things a stream needs from its connection: a receiver for its
 * notices, and flow control. The sender stores each notice under mu_ through Record, which then
 * wakes threads blocked in an Await call, so a test can follow a stream that runs elsewhere. The
 * flow controllers are the real ones, and all streams made from one FlowControllers object share
 * its connection controller.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "base/time.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/stream_interfaces.h"

namespace quic::testing {

// A connection as streams see it: records every notice, and lets a test wait (real time only as
// a watchdog) until a stream running on another thread has made one.
class FakeStreamSender final : public streamSender {
 public:
  void onHasConnectionData() override {
    Record([&] { ++connection_data_; });
  }
  void onHasStreamControlFrame(protocol::StreamID id, streamControlFrameGetter* getter) override {
    Record([&] { control_frames_.push_back({id, getter}); });
  }
  void onHasStreamData(protocol::StreamID id, sendStreamI* stream) override {
    Record([&] { stream_data_.push_back({id, stream}); });
  }
  void onStreamCompleted(protocol::StreamID id) override {
    std::function<void(protocol::StreamID)> hook;
    Record([&] {
      completed_.push_back(id);
      hook = on_completed_;
    });
    // Called on a copy and after mu_ is released, so the hook may use this object, even replace
    // itself through OnCompleted. Completed already contains the ID by then.
    if (hook) hook(id);
  }

  // Runs in onStreamCompleted, as the streams map's deletion would.
  void OnCompleted(std::function<void(protocol::StreamID)> hook) {
    std::lock_guard lock(mu_);
    on_completed_ = std::move(hook);
  }

  struct ControlNotice {
    protocol::StreamID id;
    // Kept as given and not owned, so a test may use it only while its target is alive.
    streamControlFrameGetter* getter;
  };
  struct DataNotice {
    protocol::StreamID id;
    sendStreamI* stream;
  };

  size_t ConnectionData() const {
    std::lock_guard lock(mu_);
    return connection_data_;
  }
  std::vector<ControlNotice> ControlFrames() const {
    std::lock_guard lock(mu_);
    return control_frames_;
  }
  std::vector<DataNotice> StreamData() const {
    std::lock_guard lock(mu_);
    return stream_data_;
  }
  std::vector<protocol::StreamID> Completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }

  // Waits until at least `n` data notices arrived; false after the watchdog.
  bool AwaitStreamData(size_t n, base::Duration watchdog = base::seconds(10)) {
    std::unique_lock lock(mu_);
    // Counts all notices since construction, not just new ones: after two notices, waiting for one
    // more takes n = 3.
    return changed_.wait_for(lock, watchdog, [&] { return stream_data_.size() >= n; });
  }
  bool AwaitControlFrames(size_t n, base::Duration watchdog = base::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, watchdog, [&] { return control_frames_.size() >= n; });
  }

 private:
  // f runs with mu_ held and must not call the methods that lock it. Notifying after the unlock
  // lets a woken waiter take mu_ without first waiting for this thread.
  template <typename F>
  void Record(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    changed_.notify_all();
  }

  mutable base::Mutex mu_;
  std::condition_variable changed_;
  size_t connection_data_ = 0;
  std::vector<ControlNotice> control_frames_;
  std::vector<DataNotice> stream_data_;
  std::vector<protocol::StreamID> completed_;
  std::function<void(protocol::StreamID)> on_completed_;
};

// Real flow controllers for one connection, with windows a test chooses.
class FlowControllers {
 public:
  explicit FlowControllers(protocol::ByteCount connection_send_window = 1 << 30,
                           protocol::ByteCount receive_window = 1 << 20)
      : receive_window_(receive_window),
        connection_(flowcontrol::NewConnectionFlowController(receive_window, receive_window,
                                                             nullptr, rtt_, utils::Logger())) {
    // The factory function takes no send window, so it is set here. The default 1 << 30 is
    // 1073741824 bytes for all streams together.
    connection_->UpdateSendWindow(connection_send_window);
  }

  // The new controller is given connection_ and rtt_ by reference, so keep this object alive while
  // its streams are in use.
  std::unique_ptr<flowcontrol::StreamFlowController> NewStream(
      protocol::StreamID id, protocol::ByteCount send_window = 1 << 30) {
    return flowcontrol::NewStreamFlowController(id, *connection_, receive_window_, receive_window_,
                                                send_window, rtt_, utils::Logger());
  }
  flowcontrol::connectionFlowController& Connection() { return *connection_; }

 private:
  // Must stay declared before connection_, which is constructed from it; members are built in
  // declaration order.
  utils::RTTStats rtt_;
  protocol::ByteCount receive_window_;
  std::unique_ptr<flowcontrol::connectionFlowController> connection_;
};

}  // namespace quic::testing
