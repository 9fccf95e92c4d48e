#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"
#include "internal/database/db.h"

namespace zerla::cfg::testing {

// A fresh temporary root, so that the shared database handle opens a new, empty database
// below it; the handle is dropped again afterwards.
class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The shared handle the store uses.
  [[nodiscard]] std::shared_ptr<database::Db> Db() const;

  base::testing::TempDir tmp_;
  std::optional<base::ScopedFsRoot> scoped_root_;
};

}  // namespace zerla::cfg::testing
