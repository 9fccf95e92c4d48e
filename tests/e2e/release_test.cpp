// Runs the release artefacts as a user would: the real files, real processes, real signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/packer/packed_format.h"

namespace {

namespace fs = std::filesystem;

// Real time only as a watchdog against a hung child, never to order events.
constexpr int kWatchdogMs = 30'000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteExecutable(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement. A file still open for
  // writing could not be executed (ETXTBSY).
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, fs::perms::owner_all);
}

// A started program with its stdout and stderr on pipes.
class Child {
 public:
  // `argv[0]` is what the program sees as its name; `path` is what is executed.
  Child(const std::string& path, const std::vector<std::string>& argv,
        const std::vector<std::string>& env = {}) {
    int out[2];
    int err[2];
    // With O_CLOEXEC the started program keeps only the dup2 copies on stdout and stderr. If a
    // pipe cannot be made, pid_ stays -1, which callers can check through Pid().
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    // These arrays point into the caller's strings and are built before the fork, so that the
    // child needs no allocation between fork and execve.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // With the default `env` the program starts with an empty environment, not with the test's.
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(path.c_str(), args.data(), envp.data());
      // Reached only when execve fails. _exit skips exit handlers and the flushing of stdio
      // buffers inherited from the test.
      _exit(126);
    }
    // While the parent held a write end open, its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // A test that stops at a failed ASSERT never calls Wait(), so the destructor must end and reap
    // the child.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // The next line of stdout without its newline; empty on end of file or watchdog.
  std::string ReadLine() {
    // Reads single bytes so that nothing after the newline is consumed; the rest stays in the pipe
    // for Wait(). The watchdog restarts with each byte.
    std::string line;
    pollfd p{out_, POLLIN, 0};
    char c;
    while (poll(&p, 1, kWatchdogMs) > 0 && read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  struct Exit {
    int status = -1;  // wait status
    std::string out;
    std::string err;
  };
  // Drains both pipes and reaps the child; a child still running after the watchdog is killed.
  Exit Wait() {
    Exit exit;
    // Both pipes are polled together, because a child blocked on a full stderr pipe would never
    // finish its stdout.
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      // The limit applies to each silence, not to the whole run. After the kill, waitpid below
      // still collects the status, which then shows SIGKILL rather than an exit code.
      if (poll(fds, 2, kWatchdogMs) <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        // A hang-up also sets revents; the read then returns 0 once the pipe is empty.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? exit.out : exit.err).append(buf, static_cast<size_t>(n));
        } else {
          // poll ignores negative descriptors, so an ended pipe drops out and the loop stops when
          // both are -1. The members keep the real descriptors for the destructor to close.
          fds[i].fd = -1;
        }
      }
    }
    waitpid(pid_, &exit.status, 0);
    // Once reaped, the pid may belong to another process, so the destructor must not signal it.
    reaped_ = true;
    return exit;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Runs `path` with `args` in this test's own environment, to its end.
Child::Exit RunToEnd(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return Child(path, argv, env).Wait();
}

bool ExitedWith(int wait_status, int code) {
  // Death by a signal gives false for every code, since WEXITSTATUS has a meaning only after a
  // normal exit.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

TEST(StaticArtefactTest, FileAndLddSayStatic) {
  for (const char* path :
       {ZERLA_AGENT_STATIC, ZERLA_UNPACK_STUB, ZERLA_AGENT_PACKED, ZERLA_STATIC_TLS_CHECK}) {
    SCOPED_TRACE(path);
    // -b leaves the file name out of the output, so a path cannot satisfy the search.
    EXPECT_NE(RunToEnd("/usr/bin/file", {"-b", path}).out.find("statically linked"),
              std::string::npos);
    // Both streams are searched, so it does not matter on which one ldd prints its verdict.
    Child::Exit ldd = RunToEnd("/usr/bin/ldd", {path});
    EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos);
  }
  // The dynamic build stays dynamic.
  EXPECT_NE(RunToEnd("/usr/bin/file", {"-b", ZERLA_AGENT_DYNAMIC}).out.find("dynamically linked"),
            std::string::npos);
}

TEST(ReleaseVersionTest, EveryBuildPrintsTheVersion) {
  for (const char* path : {ZERLA_AGENT_DYNAMIC, ZERLA_AGENT_STATIC, ZERLA_AGENT_PACKED}) {
    SCOPED_TRACE(path);
    Child::Exit run = RunToEnd(path, {"version"});
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    // Compares the whole of stdout, so any extra output from the unpacking stub would fail too.
    EXPECT_EQ(run.out, "zerla-agent ZerlaAgent v1.1.2\n");
  }
}

TEST(PackedSizeTest, PackedCopyIsMuchSmaller) {
  auto packed = fs::file_size(ZERLA_AGENT_PACKED);
  auto program = fs::file_size(ZERLA_AGENT_STATIC);
  auto stub = fs::file_size(ZERLA_UNPACK_STUB);
  EXPECT_LT(packed, program);
  // The stub is a fixed cost; what it carries must shrink to well under half.
  EXPECT_LT((packed - stub) * 2, program) << "packed " << packed << ", program " << program;
}

TEST(PackerTest, KeepsPidAndDeliversSignalsToTheProgram) {
  Child child(ZERLA_PROBE_PACKED, {"packed_probe", "wait-signal", "42"});
  ASSERT_GT(child.Pid(), 0);
  // Equality with the pid from fork shows that the program runs in the started process itself and
  // not in a child of it. Reading the line first also holds the signal back until the program has
  // spoken.
  ASSERT_EQ(child.ReadLine(), "pid " + std::to_string(child.Pid()));
  ASSERT_EQ(kill(child.Pid(), SIGUSR1), 0);
  Child::Exit exit = child.Wait();
  // 42 comes from the program's own handler; a signal lost in a wrapper would leave it waiting.
  EXPECT_TRUE(ExitedWith(exit.status, 42)) << "wait status " << exit.status << ": " << exit.err;
}

TEST(PackerTest, PassesArgumentsEnvironmentAndExitStatus) {
  struct Case {
    int status;
    std::vector<std::string> args;
  };
  // The arguments include an empty one, blanks, non-ASCII text and shell characters, which
  // splitting or expansion on the way would alter. 255 is the largest exit status a process can
  // report.
  const Case cases[] = {
      {0, {}},
      {3, {"two words", "", "--flag=x"}},
      {255, {"ünïcödé", "\t*?$HOME"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"renamed-probe", "report", std::to_string(c.status)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.status);
    Child child(ZERLA_PROBE_PACKED, argv, {"ZERLA_PROBE=from the environment"});
    // Built after the start because the pid is part of the output. For status 3 the lines are the
    // pid, then "renamed-probe", "report", "3", "two words", an empty argument and "--flag=x",
    // then the variable.
    std::string expected = "pid " + std::to_string(child.Pid()) + "\n";
    for (const std::string& a : argv) expected += "arg " + a + "\n";
    expected += "env from the environment\n";
    Child::Exit exit = child.Wait();
    EXPECT_TRUE(ExitedWith(exit.status, c.status)) << exit.err;
    EXPECT_EQ(exit.out, expected);
  }
}

class BrokenPackedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    packed_ = ReadAll(ZERLA_PROBE_PACKED);
    stub_size_ = fs::file_size(ZERLA_UNPACK_STUB);
    // The file is stub, payload, trailer. This check ensures a payload that is not empty, so the
    // offsets computed in the test cannot wrap below zero.
    ASSERT_GT(packed_.size(), stub_size_ + kPackTrailerSize);
  }
  std::string dir_ = ZERLA_TEST_TMP;
  std::string packed_;
  size_t stub_size_ = 0;
};

TEST_F(BrokenPackedFileTest, FailsWithAClearMessageAndStatus127) {
  const size_t trailer = packed_.size() - kPackTrailerSize;
  // With a stub of 1000 bytes and the trailer at 5000, this gives 3000.
  const size_t payload_middle = stub_size_ + (trailer - stub_size_) / 2;
  struct Case {
    const char* name;
    std::string contents;
    const char* message;
  };
  std::string flipped = packed_;
  flipped[payload_middle] = static_cast<char>(flipped[payload_middle] ^ 0x55);
  std::string short_payload = packed_;
  // The trailer moves forward unchanged and so claims 100 bytes more than are left. The payload
  // needs at least 200 bytes, or the cut would reach into the trailer.
  short_payload.erase(payload_middle, 100);
  // Trailer: payload size (little-endian u64) at +0, program size at +8, then the magic.
  std::string wrong_program_size = packed_;
  // Changes the lowest byte; even 0xff, which wraps to 0, ends up different.
  wrong_program_size[trailer + 8] = static_cast<char>(wrong_program_size[trailer + 8] + 1);
  std::string huge_payload_size = packed_;
  // Offset 7 is the highest byte of the little-endian size, so the claim becomes at least 0x7f <<
  // 56 bytes.
  huge_payload_size[trailer + 7] = '\x7f';
  const Case cases[] = {
      {"stub alone", ReadAll(ZERLA_UNPACK_STUB), "no packed program found in this file"},
      {"flipped payload byte", flipped, "packed program is corrupt"},
      {"payload cut short", short_payload, "packed program is corrupt"},
      {"wrong program size", wrong_program_size, "packed program is corrupt"},
      {"payload larger than the file", huge_payload_size, "packed program is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which works because Wait() has reaped the previous
    // process by then.
    std::string path = dir_ + "/broken";
    WriteExecutable(path, c.contents);
    Child::Exit exit = Child(path, {"broken", "report", "0"}).Wait();
    // 127 also differs from the 126 that Child reports when execve itself fails.
    EXPECT_TRUE(ExitedWith(exit.status, 127)) << "wait status " << exit.status;
    // rfind with position 0 matches only at the start, so the message must begin with argv[0].
    EXPECT_EQ(exit.err.rfind(std::string("broken: ") + c.message, 0), 0u) << exit.err;
    EXPECT_EQ(exit.out, "");
  }
}

TEST(PackerToolTest, RefusesWhatItCannotPackAndLeavesNoOutput) {
  std::string dir = std::string(ZERLA_TEST_TMP) + "/tool";
  fs::create_directories(dir);
  WriteExecutable(dir + "/script", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string program;
    const char* message;
  };
  const Case cases[] = {
      {dir + "/script", "not an ELF executable"},
      {dir + "/missing", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string output = dir + "/out";
    Child::Exit exit =
        RunToEnd(ZERLA_PACKER, {"--stub", ZERLA_UNPACK_STUB, "--output", output, c.program});
    EXPECT_TRUE(ExitedWith(exit.status, 1));
    EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
    // Neither the output nor its ".tmp" neighbour may exist after a refusal.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(output + ".tmp"));
  }
}

}  // namespace
