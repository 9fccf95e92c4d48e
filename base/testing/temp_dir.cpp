/*
 * Makes a private directory for a test and removes it in the destructor, with helpers that build
 * paths and write files in it. Errors while creating the directory or writing a file end the
 * process through Fatal, so callers get no error to handle.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace base::testing {
namespace {

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "TempDir: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zerla-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) Fatal(pattern + ": " + std::strerror(errno));
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Join(std::string_view relative) const {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return path_ + "/" + std::string(relative);
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  const std::string path = Join(relative);
  std::error_code err;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), err);
  if (err) Fatal(path + ": " + err.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Also catches a file that would not open, since that leaves the stream in a failed state.
  if (!out.flush()) Fatal(path + ": write failed");
  return path;
}

}  // namespace base::testing
