// A small engine for LLVMFuzzerTestOneInput targets: replays the seed files given on the command
// line (a folder stands for every file in it), then mutates them (bit flips, byte changes,
// splices, truncation, growth) for a bounded time. Run under the sanitizer build, a crash or
// sanitizer report fails the run. The mutations follow one random seed, printed at the start and
// taken from --seed=N, so that a failing run can be repeated.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target whose state outlives one input (running tasks) stops it here, before main returns:
// after that, static values any of its tasks may still use are destroyed.
extern "C" void FuzzTargetTearDown() __attribute__((weak));
// Present only in sanitizer builds.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being tried, so that a crash report can show what caused it.
const std::vector<uint8_t>* current_input = nullptr;

// Prints the crashing input as hex, using only async-signal-safe calls.
void PrintCrashInput() {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr char kHead[] = "\nfuzz: crashing input (hex): ";
  if (write(STDERR_FILENO, kHead, sizeof kHead - 1) < 0) _exit(1);
  if (current_input != nullptr) {
    for (uint8_t byte : *current_input) {
      const char pair[2] = {kDigits[byte >> 4], kDigits[byte & 0xf]};
      if (write(STDERR_FILENO, pair, 2) < 0) break;
    }
  }
  if (write(STDERR_FILENO, "\n", 1) < 0) _exit(1);
}

// Shows the input, then lets the signal end the process as it would have.
void ReportCrashInput(int signal_number) {
  PrintCrashInput();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::optional<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds the file at `path`, or every file of the folder at `path` in name order (the order, with
// the seed, fixes the run). False when nothing could be read: a missing corpus must not pass
// for an empty one.
bool AddSeeds(const char* path, std::vector<std::vector<uint8_t>>& corpus) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.emplace_back(path);
  }
  if (ec || files.empty()) return false;
  for (const auto& file : files) {
    std::optional<std::vector<uint8_t>> data = ReadFile(file);
    if (!data) return false;
    corpus.push_back(std::move(*data));
  }
  return true;
}

std::optional<uint64_t> ParseSeed(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return value;
}

void Mutate(std::vector<uint8_t>& input, std::mt19937_64& rng,
            const std::vector<std::vector<uint8_t>>& corpus) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:
        if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!input.empty()) input.resize(rng() % input.size());
        break;
      case 3:
        input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                     static_cast<uint8_t>(rng()));
        break;
      case 4: {
        const auto& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          size_t from = rng() % other.size();
          input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
        }
        break;
      }
      default: {
        static constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x3f, 0x40, 0x7f,
                                                   0x80, 0xbf, 0xc0, 0xfe, 0xff};
        if (!input.empty()) input[rng() % input.size()] = kInteresting[rng() % sizeof kInteresting];
        break;
      }
    }
  }
  if (input.size() > 1 << 16) input.resize(1 << 16);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::optional<uint64_t> rng_seed;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      rng_seed = ParseSeed(argv[i] + 7);
      if (!rng_seed) {
        std::fprintf(stderr, "fuzz: --seed takes a decimal number, got \"%s\"\n", argv[i] + 7);
        return 2;
      }
    } else if (!AddSeeds(argv[i], corpus)) {
      std::fprintf(stderr, "fuzz: cannot read seed inputs from \"%s\"\n", argv[i]);
      return 2;
    }
  }
  if (!rng_seed) rng_seed = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  // The flag that repeats this run, first thing in the log.
  std::printf("fuzz: --seed=%llu, %zu seed inputs\n", static_cast<unsigned long long>(*rng_seed),
              corpus.size());
  std::fflush(stdout);
  corpus.push_back({});
  // Sanitizers keep their own fault handlers; their reports end through the death callback.
  std::signal(SIGABRT, ReportCrashInput);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(PrintCrashInput);
  for (const auto& seed : corpus) {
    current_input = &seed;
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
  }

  std::mt19937_64 rng(*rng_seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  std::vector<uint8_t> input;
  current_input = &input;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 256; ++i, ++runs) {
      input = corpus[rng() % corpus.size()];
      Mutate(input, rng, corpus);
      LLVMFuzzerTestOneInput(input.data(), input.size());
      // Inputs the target accepted without a crash feed later mutations now and then.
      if (rng() % 64 == 0 && corpus.size() < 4096) corpus.push_back(input);
    }
  }
  if (FuzzTargetTearDown != nullptr) FuzzTargetTearDown();
  std::printf("fuzz: %llu runs, no crash\n", static_cast<unsigned long long>(runs));
  return 0;
}
