#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"

namespace quic {

// The tasks an endpoint starts and must outlive: connection run loops, reset handling, the
// server's refusals. Finished tasks are reaped when the next one starts.
// Threading: Go from any task; Wait from the owner only, after everything was told to stop.
class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup() { Wait(); }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Fails, and runs nothing, when the system refuses another thread.
  [[nodiscard]] base::Result<void> Go(std::string name, std::function<void()> fn);
  // Joins every task, also those started while waiting.
  void Wait();

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<base::Task>> tasks_;
};

// `conn` as a pointer that also keeps `owned` alive: what a connection was built with and
// points to, handed out to everyone who holds the connection.
template <typename T>
[[nodiscard]] std::shared_ptr<T> withOwned(std::shared_ptr<T> conn,
                                           std::vector<std::shared_ptr<const void>> owned) {
  struct holder {
    std::vector<std::shared_ptr<const void>> owned;
    std::shared_ptr<T> conn;  // goes first, while what it points to is still there
  };
  T* raw = conn.get();
  auto h = std::make_shared<holder>(holder{std::move(owned), std::move(conn)});
  return std::shared_ptr<T>(std::move(h), raw);
}

}  // namespace quic
