#include "internal/logger/shipper.h"

namespace zerla::logger {
namespace {

thread_local bool t_shipper_thread = false;

}  // namespace

bool IsShipperThread() { return t_shipper_thread; }

LogShipper::LogShipper(LogQueue& queue, Send send)
    : queue_(queue), send_(std::move(send)), thread_([this] { Run(); }) {}

LogShipper::~LogShipper() {
  queue_.Close();
  thread_.join();
}

void LogShipper::Run() {
  t_shipper_thread = true;
  while (auto entry = queue_.Pop()) send_(*entry);
}

}  // namespace zerla::logger
