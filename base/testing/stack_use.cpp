/*
 * Measures how much stack the threads of a given name have touched. ThreadStackUse collects a
 * stack pointer for each matching thread, then reads the memory map once and finds the mapping
 * around each pointer. Everything comes from text files under /proc/self, and a thread whose stack
 * pointer cannot be read there is left out of the result.
 */
#include "base/testing/stack_use.h"

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace base::testing {
namespace {

// Gives an empty string when the file cannot be opened, as when the thread has just ended.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The stack pointer of a thread blocked in a system call: the next-to-last field.
std::optional<uintptr_t> StackPointer(const std::string& tid) {
  std::istringstream fields(ReadLine("/proc/self/task/" + tid + "/syscall"));
  std::vector<std::string> words;
  for (std::string w; fields >> w;) words.push_back(w);
  if (words.size() < 3) return std::nullopt;  // "running", or no access
  return static_cast<uintptr_t>(std::stoull(words[words.size() - 2], nullptr, 16));
}

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  size_t rss = 0;
};

std::vector<Mapping> Mappings() {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long start = 0, end = 0;
    size_t kib = 0;
    // A mapping starts with a header such as "7f00-7f20 rw-p", and the Rss line further down
    // belongs to the latest header.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 &&
        line.find('-') < line.find(' ')) {
      out.push_back(Mapping{.start = start, .end = end, .rss = 0});
    } else if (!out.empty() && std::sscanf(line.c_str(), "Rss: %zu kB", &kib) == 1) {
      // A line of "Rss: 132 kB" gives 135168 bytes.
      out.back().rss = kib * 1024;
    }
  }
  return out;
}

}  // namespace

StackUse ThreadStackUse(std::string_view thread_name) {
  std::vector<uintptr_t> pointers;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string tid = e->d_name;
      if (tid == "." || tid == "..") continue;
      // Linux keeps 15 characters of a thread name, so a longer thread_name matches nothing.
      if (ReadLine("/proc/self/task/" + tid + "/comm") != thread_name) continue;
      if (auto sp = StackPointer(tid)) pointers.push_back(*sp);
    }
    ::closedir(d);
  }
  StackUse use;
  const std::vector<Mapping> maps = Mappings();
  for (uintptr_t sp : pointers) {
    for (const Mapping& m : maps) {
      if (sp < m.start || sp >= m.end) continue;
      ++use.threads;
      if (m.rss > use.deepest) {
        use.deepest = m.rss;
        use.mapping = m.end - m.start;
      }
      break;
    }
  }
  return use;
}

}  // namespace base::testing
