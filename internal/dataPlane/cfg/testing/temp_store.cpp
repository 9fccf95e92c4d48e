#include "internal/dataPlane/cfg/testing/temp_store.h"

#include <string>

#include "internal/database/handle.h"

namespace zerla::cfg::testing {

void TempStoreTest::SetUp() {
  scoped_root_.emplace(tmp_.Path());
  database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
  // Durability is not under test; skipping the syncs keeps the suites fast.
  ASSERT_TRUE(Db()->Exec("PRAGMA synchronous = OFF").has_value());
}

void TempStoreTest::TearDown() {
  database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
  scoped_root_.reset();
}

std::shared_ptr<database::Db> TempStoreTest::Db() const { return database::Database(); }

}  // namespace zerla::cfg::testing
