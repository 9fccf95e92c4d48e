#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/testing/hex.h"

// Helpers for tests that read fixtures from a testdata/ folder beside their source.
namespace p2p::multiformats::testing {

// `name` inside the testdata/ folder next to the source file `source` (pass __FILE__).
[[nodiscard]] std::filesystem::path TestDataPath(const char* source, std::string_view name);
// The whole file; fails the current test when it cannot be read.
[[nodiscard]] std::string ReadTestFile(const std::filesystem::path& path);

// The rows of a published CSV table as trimmed cells, without its "#" source line and its
// header row.
[[nodiscard]] std::vector<std::vector<std::string>> ReadCsvRows(const std::filesystem::path& path);

using ::base::testing::FromHex;
[[nodiscard]] std::string ToHex(base::ByteSpan bytes);

}  // namespace p2p::multiformats::testing
