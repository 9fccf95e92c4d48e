/*
 * Keeps one process-wide root prefix behind a reader-writer lock; Path() prepends it, and
 * ScopedFsRoot swaps it in and out.
 */
#include "base/fs_root.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace base {
namespace {

struct RootState {
  std::shared_mutex mu;
  // Without a trailing slash: "" stands for "/".
  std::string root;
};

// Never destroyed, so it stays usable while static objects are torn down.
RootState& State() {
  static RootState& state = *new RootState();
  return state;
}

std::string SetRoot(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  RootState& state = State();
  std::unique_lock lock(state.mu);
  return std::exchange(state.root, std::move(root));
}

}  // namespace

std::string FsRoot() {
  RootState& state = State();
  std::shared_lock lock(state.mu);
  return state.root.empty() ? "/" : state.root;
}

std::string Path(std::string_view fixed) {
  RootState& state = State();
  std::string out;
  {
    std::shared_lock lock(state.mu);
    out = state.root;
  }
  // With root "/tmp/a", both "etc" and "/etc" give "/tmp/a/etc".
  if (fixed.empty() || fixed.front() != '/') out += '/';
  out += fixed;
  return out;
}

ScopedFsRoot::ScopedFsRoot(std::string root) : previous_(SetRoot(std::move(root))) {}

// Restores what the constructor saved, so nested scopes must end in reverse order.
ScopedFsRoot::~ScopedFsRoot() { SetRoot(std::move(previous_)); }

}  // namespace base
