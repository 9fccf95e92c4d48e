/*
 * Builds network namespaces for tests by running the ip tool, and cleans them up by name. The
 * creator's PID in each name ties the parts together: AddNamespace writes it, CreatorOf reads it
 * back, and SweepStale uses it to tell leftovers from namespaces still in use. Link and address
 * calls need their namespace to exist first, since they run ip with -n. Run takes another way in:
 * it opens the namespace file and enters it on a short-lived thread.
 */
#include "base/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/testing/command.h"
#include "base/unique_fd.h"

namespace base::testing {
namespace {

constexpr std::string_view kPrefix = "zt-";
constexpr const char* kNetnsDir = "/run/netns";

Result<void> Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto out = RunCommand(args);
  if (!out) return std::unexpected(out.error());
  return {};
}

// The PID in "zt-<pid>-...", or 0 when the name has no such form.
pid_t CreatorOf(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The digits must be followed by a dash, so "zt-123-1-left" gives 123 while "zt-123" and
  // "zt-x-1" give 0.
  if (err != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') {
    return 0;
  }
  return pid;
}

// The label becomes part of a file name under kNetnsDir and of an argument to ip, so a slash, a
// dot or a space is refused.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 32) return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

NetnsFixture::NetnsFixture() { SweepStale(); }

NetnsFixture::~NetnsFixture() {
  // Links, bridges and addresses inside go with their namespace.
  for (const std::string& ns : namespaces_) (void)Ip({"netns", "delete", ns});
}

void NetnsFixture::SweepStale() {
  std::error_code err;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, err)) {
    const std::string name = entry.path().filename().string();
    const pid_t pid = CreatorOf(name);
    // A negative number can parse too, and kill() would take it for a process group. This
    // process's own namespaces stay, since another fixture may hold them.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only probes. Any errno but ESRCH, such as EPERM, means the
    // process exists, so its namespace stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // Another sweep may have been quicker; either way the namespace is gone.
    (void)Ip({"netns", "delete", name});
  }
}

Result<std::string> NetnsFixture::AddNamespace(std::string_view label) {
  if (!ValidLabel(label)) {
    return std::unexpected(
        Error(fmt::format("bad namespace label \"{}\": use a-z, 0-9 and -", label)));
  }
  std::string name = fmt::format("{}{}-{}-{}", kPrefix, ::getpid(), ++next_, label);
  if (auto added = Ip({"netns", "add", name}); !added) return std::unexpected(added.error());
  // Recorded before the loopback comes up, so the destructor deletes the namespace even when
  // LinkUp fails.
  namespaces_.push_back(name);
  if (auto up = LinkUp(name, "lo"); !up) return std::unexpected(up.error());
  return name;
}

Result<void> NetnsFixture::AddVeth(const std::string& ns_a, const std::string& link_a,
                                   const std::string& ns_b, const std::string& link_b) {
  // Made inside ns_a with the peer placed straight into ns_b, so the names never meet the
  // host's own links.
  return Ip(
      {"-n", ns_a, "link", "add", link_a, "type", "veth", "peer", "name", link_b, "netns", ns_b});
}

Result<void> NetnsFixture::AddBridge(const std::string& ns, const std::string& bridge) {
  return Ip({"-n", ns, "link", "add", bridge, "type", "bridge", "stp_state", "0"});
}

Result<void> NetnsFixture::SetMaster(const std::string& ns, const std::string& link,
                                     const std::string& bridge) {
  return Ip({"-n", ns, "link", "set", link, "master", bridge});
}

Result<void> NetnsFixture::AddAddress(const std::string& ns, const std::string& link,
                                      const std::string& cidr) {
  std::vector<std::string> args = {"-n", ns, "addr", "add", cidr, "dev", link};
  // Only IPv6 addresses hold a colon, and nodad applies to them alone.
  if (cidr.find(':') != std::string::npos) args.push_back("nodad");
  return Ip(std::move(args));
}

Result<void> NetnsFixture::LinkUp(const std::string& ns, const std::string& link) {
  return Ip({"-n", ns, "link", "set", link, "up"});
}

Result<std::string> NetnsFixture::Exec(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return RunCommand(argv);
}

Result<void> NetnsFixture::Run(const std::string& ns, const std::function<void()>& fn) {
  UniqueFd ns_fd(::open(fmt::format("{}/{}", kNetnsDir, ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns_fd) return std::unexpected(Wrap(Errno(errno), fmt::format("open namespace {}", ns)));
  Result<void> result;
  // A thread of its own: setns() moves only the calling thread, and this one ends afterwards,
  // so no other code ever runs in the wrong namespace.
  std::thread worker([&] {
    if (::setns(ns_fd.get(), CLONE_NEWNET) != 0) {
      result = std::unexpected(Wrap(Errno(errno), fmt::format("enter namespace {}", ns)));
      return;
    }
    fn();
  });
  // The join comes before result is read and before ns_fd closes, so the worker's use of both is
  // over.
  worker.join();
  return result;
}

}  // namespace base::testing
