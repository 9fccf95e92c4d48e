#pragma once

// Tables of one row (settings, switches, an identity). A write replaces the table: drop,
// create from the record type, insert, all in one transaction, so that a failed write keeps the
// previous row and a concurrent read never finds the table gone.

#include <utility>

#include "base/result.h"
#include "internal/database/db.h"
#include "internal/database/handle.h"

namespace zerla::database {

// Stores `row` as the only row of its table in the shared database; the error of the step that
// failed, with nothing changed.
template <Record R>
base::Result<void> RewriteSingleRow(R row) {
  return Database()->Transaction([&](Tx& tx) -> base::Result<void> {
    if (auto dropped = tx.DropTable<R>(); !dropped) return dropped;
    if (auto created = tx.AutoMigrate<R>(); !created) return created;
    return tx.Create(row);
  });
}

// The first row of the table in the shared database; ErrRecordNotFound() without one, the
// store's error without the table. `migrate` creates the table first (the failure to do so is
// left to the read to report).
template <Record R>
base::Result<R> ReadFirst(bool migrate) {
  auto db = Database();
  if (migrate) (void)db->AutoMigrate<R>();
  return db->First<R>();
}

}  // namespace zerla::database
