/*
 * Counts this process's descriptors, sockets and threads from directories under /proc/self, and
 * turns a before and after comparison into a test result. ProcessCounts::Now takes its numbers
 * through CountEntries; the two checks compare a fresh snapshot with the caller's earlier one and
 * pass when the number is the same or lower. Only threads are given time to go.
 */
#include "base/testing/process_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "base/testing/eventually.h"

namespace base::testing {
namespace {

// The entries of `dir` but "." and "..", and how many of them link to a socket.
struct Entries {
  int all = 0;
  int sockets = 0;
};

Entries CountEntries(const std::string& dir) {
  Entries n;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {-1, -1};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++n.all;
    char target[64];
    const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    // readlink adds no terminating null and cuts a long target at 64 bytes, so the text is bounded
    // by len; the prefix fits either way.
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) {
      ++n.sockets;
    }
  }
  ::closedir(d);
  return n;
}

// The names of this process's threads, for a failure to show which are there.
std::string ThreadNames() {
  std::string names;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", as thread entries are numbers.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names += names.empty() ? name : ", " + name;
  }
  ::closedir(d);
  return names;
}

}  // namespace

ProcessCounts ProcessCounts::Now() {
  // The directory stream's own descriptor is among those counted, on every count alike.
  const Entries fds = CountEntries("/proc/self/fd");
  // Each thread has a directory under task, so their number is the thread count.
  return {.fds = fds.all, .sockets = fds.sockets, .threads = CountEntries("/proc/self/task").all};
}

::testing::AssertionResult NoSocketOrThreadLeft(const ProcessCounts& before, Duration grace) {
  // Sockets are read before the wait, so one that closes during grace still fails the check.
  const ProcessCounts now = ProcessCounts::Now();
  const bool threads_gone =
      Eventually([&] { return ProcessCounts::Now().threads <= before.threads; }, grace);
  if (now.sockets <= before.sockets && threads_gone) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << now.sockets << " sockets and " << ProcessCounts::Now().threads << " threads, against "
         << before.sockets << " and " << before.threads
         << " before; threads now: " << ThreadNames();
}

::testing::AssertionResult NoDescriptorLeft(const ProcessCounts& before) {
  const int now = ProcessCounts::Now().fds;
  if (now <= before.fds) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << now << " descriptors open, against " << before.fds << " before";
}

}  // namespace base::testing
