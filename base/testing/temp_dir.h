#pragma once

#include <string>
#include <string_view>

namespace base::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when dropped.
// Failing to create it stops the test binary: no test can run without it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }
  // `relative` below the directory.
  [[nodiscard]] std::string Join(std::string_view relative) const;
  // Writes `content` to `relative`, creating the directories on the way; returns the full path.
  std::string WriteFile(std::string_view relative, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace base::testing
