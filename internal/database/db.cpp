/*
 * Keeps one lazily replaced SQLite connection behind a mutex and runs transactions on it. Run and
 * Transaction take the lock and then ask Connection for a live connection, which reopens an
 * expired one or returns the stored error of an unavailable handle.
 */
#include "internal/database/db.h"

#include <chrono>

#include "base/clock.h"

namespace zerla::database {

const base::Error& ErrRecordNotFound() {
  static const base::Error err("record not found");
  return err;
}

namespace internal {

base::WallTime Now() { return base::RealClock().WallNow(); }

// NULL and integer 0 count as unset; a text key never does, even when empty.
bool IsKeyUnset(const Value& key) {
  const auto* i = std::get_if<int64_t>(&key.Data());
  return key.IsNull() || (i && *i == 0);
}

}  // namespace internal

Db::Db(std::filesystem::path path, OpenOptions options)
    : path_(std::move(path)), options_(options) {}

base::Result<std::shared_ptr<Db>> Db::Open(std::filesystem::path path, OpenOptions options) {
  auto db = std::make_shared<Db>(std::move(path), options);
  // Connection needs the lock. Connecting right away makes a bad path fail here and not at first
  // use.
  std::lock_guard lock(db->mu_);
  if (auto conn = db->Connection(); !conn) return std::unexpected(conn.error());
  return db;
}

std::shared_ptr<Db> Db::Unavailable(base::Error error) {
  auto db = std::make_shared<Db>("", OpenOptions{});
  db->unavailable_ = std::move(error);
  return db;
}

base::Result<Conn*> Db::Connection() {
  if (unavailable_) return std::unexpected(*unavailable_);
  base::Time now = base::RealClock().Now();
  // Age is checked only when a call starts, so a running transaction keeps its connection.
  if (conn_ && now - opened_at_ >= options_.max_lifetime) conn_.reset();
  if (!conn_) {
    // Every connection gets the busy timeout, also one that replaces an expired connection.
    auto opened = Conn::Open(path_, options_.busy_timeout);
    if (!opened) return std::unexpected(opened.error());
    conn_.emplace(std::move(*opened));
    opened_at_ = now;
  }
  return &*conn_;
}

base::Result<void> Db::Transaction(const std::function<base::Result<void>(Tx&)>& fn) {
  std::lock_guard lock(mu_);
  auto conn = Connection();
  if (!conn) return std::unexpected(conn.error());
  Conn& c = **conn;
  // IMMEDIATE takes the write lock at once, so contention surfaces before `fn` has run.
  if (auto begun = c.Exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  struct RollbackUnlessCommitted {
    Conn& c;
    bool done = false;
    // Covers an error from `fn`, a failed COMMIT and an exception alike.
    ~RollbackUnlessCommitted() {
      if (!done) (void)c.Exec("ROLLBACK");
    }
  } guard{c};
  Tx tx(c);
  if (auto result = fn(tx); !result) return result;
  if (auto committed = c.Exec("COMMIT"); !committed) return std::unexpected(committed.error());
  guard.done = true;
  return {};
}

}  // namespace zerla::database
