/*
 * Runs a program as a child process and talks to it in lines of text over two pipes. Start forks
 * it and takes its first line through ReadLine, which also serves WaitFor, while Command writes to
 * the other pipe. Bytes read past a newline stay in buffered_ for the next call, so output must be
 * taken through ReadLine and not straight from out_.
 */
#include "tests/e2e/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/error.h"

namespace e2e {

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(
    const std::string& program, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec matters here: a child that inherited the write end of its own stdin pipe would
  // never see end of file when the parent closes its end. The dup2 copies don't carry the flag, so
  // they survive execv.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(base::Errno(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(base::Errno(errno));
  }
  // Built before the fork because allocating in the child is unsafe if the parent has other
  // threads. The pointers borrow from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::Errno(errno));
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // From here a failed return destroys p, which closes the pipes and reaps the child.
  std::unique_ptr<PeerProcess> p(new PeerProcess());
  p->pid_ = pid;
  p->in_.reset(to_child[1]);
  p->out_.reset(from_child[0]);
  auto first = p->ReadLine(base::seconds(30));
  if (!first) return std::unexpected(base::Wrap(first.error(), "peer program start"));
  // Splits at the first space: "abc 4242" gives the ID "abc" and the address "4242".
  const size_t space = first->find(' ');
  if (space == std::string::npos) {
    return std::unexpected(base::Errorf("peer program printed {:?}", *first));
  }
  p->peer_id_ = first->substr(0, space);
  p->address_ = first->substr(space + 1);
  return p;
}

PeerProcess::~PeerProcess() {
  in_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Zero means the child is still running; its pid or an error ends the wait.
    if (r != 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    // Only a watchdog: the child normally ends as soon as its stdin closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

base::Result<std::string> PeerProcess::ReadLine(base::Duration watchdog) {
  const auto deadline = std::chrono::steady_clock::now() + watchdog;
  for (;;) {
    // Looked at before the deadline, so a line already held is returned even if no time is left.
    // From "a\nb" this returns "a" and keeps "b".
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(base::Error("peer program printed nothing in time"));
    pollfd pfd{.fd = out_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(base::Errno(errno));
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n < 0 && errno != EINTR) return std::unexpected(base::Errno(errno));
    if (n == 0) return std::unexpected(base::Error("peer program closed its output"));
    if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Lines without the prefix are dropped, and the watchdog starts again for each line.
base::Result<std::string> PeerProcess::WaitFor(const std::string& prefix, base::Duration watchdog) {
  for (;;) {
    auto line = ReadLine(watchdog);
    if (!line) return std::unexpected(base::Errorf("waiting for {:?}: {}", prefix, line.error()));
    if (line->starts_with(prefix)) return line;
  }
}

base::Result<void> PeerProcess::Command(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(base::Errno(errno));
  }
  return {};
}

}  // namespace e2e
