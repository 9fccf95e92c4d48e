#pragma once

// The statement patterns the store's operations share. Internal to this folder.

#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/database/db.h"

namespace zerla::cfg {

// Creates the table or adds what it lacks. A failure is not the caller's concern: the
// statement that follows reports what matters. `db` is a database::Db or an open Tx.
template <database::Record R, typename Handle>
void Migrate(Handle& db) {
  (void)db.template AutoMigrate<R>();
}

// One UPDATE per assignment, in the given order, stopping at the first failure.
template <database::Record R>
base::Result<void> UpdateInOrder(database::Db& db, std::string_view where,
                                 const std::vector<database::Value>& args,
                                 const std::vector<database::Assignment>& assignments) {
  for (const database::Assignment& one : assignments) {
    if (auto done = db.Update<R>(where, args, {one}); !done) return std::unexpected(done.error());
  }
  return {};
}

// Inserts `row`; when that fails (its key is stored already) updates the stored row instead
// and returns that update's outcome.
template <database::Record R>
base::Result<void> InsertOrUpdate(database::Db& db, R row, std::string_view where,
                                  const std::vector<database::Value>& args,
                                  const std::vector<database::Assignment>& assignments) {
  if (db.Create(row)) return {};
  return UpdateInOrder<R>(db, where, args, assignments);
}

}  // namespace zerla::cfg
