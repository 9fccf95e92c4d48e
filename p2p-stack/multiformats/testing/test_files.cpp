/*
 * Locates test fixtures beside the calling source file, reads them whole or as CSV cells, and
 * prints bytes as hex for comparison.
 */
#include "p2p-stack/multiformats/testing/test_files.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace p2p::multiformats::testing {

std::filesystem::path TestDataPath(const char* source, std::string_view name) {
  return std::filesystem::path(source).parent_path() / "testdata" / name;
}

std::string ReadTestFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A fatal ASSERT cannot be used in a function that returns a value, so after a failure the
  // caller goes on with an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::vector<std::string>> ReadCsvRows(const std::filesystem::path& path) {
  std::istringstream in(ReadTestFile(path));
  std::vector<std::vector<std::string>> rows;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    // The exchange yields true once, so the first line not starting with "#" is dropped as the
    // header.
    if (std::exchange(header, false)) continue;
    std::vector<std::string> cells;
    std::istringstream cells_in(line);
    for (std::string cell; std::getline(cells_in, cell, ',');) {
      const size_t first = cell.find_first_not_of(" \t");
      const size_t last = cell.find_last_not_of(" \t");
      // A cell of blanks alone has no first position to cut from and becomes empty.
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string ToHex(base::ByteSpan bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace p2p::multiformats::testing
