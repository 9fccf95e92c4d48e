/*
 * Keeps records and provider announcements in two SQLite tables and enforces the bounds on them. A
 * write looks up the existing row, counts rows against the limits when it needs new room, and then
 * inserts or replaces, all under one hold of mu_. Reads filter out expired rows by a cutoff taken
 * from the wall clock, while the rows themselves stay, and still count towards the bounds, until
 * CollectExpired deletes them. CollectGarbage does that deletion and then shrinks the file in
 * rounds, letting go of the lock between them.
 */
#include "p2p-stack/p2p/kademlia/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/select.h"

namespace p2p::kademlia {
namespace {

// The message is that of the latest failed call on this connection, so it has to be fetched before
// db is used again.
base::Error SqliteFailure(sqlite3* db, std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// One prepared statement; values are bound in order, text as blobs so that keys chosen by peers
// are kept byte for byte.
class Statement {
 public:
  // A failed prepare leaves stmt_ null; the binds then do nothing, Row gives no rows and Run
  // reports the error.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // Finalizing a null statement is a no-op. Statements must be gone before the connection closes,
  // or sqlite3_close refuses to close it.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(const std::string& v) {
    if (stmt_ != nullptr) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call. An empty
      // string binds as a zero-length blob, not as NULL, which the NOT NULL columns would reject.
      sqlite3_bind_blob64(stmt_, ++index_, v.data(), v.size(), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int64_t v) {
    if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  // True while a row is ready; failures end the rows like the end of the result does.
  bool Row() { return stmt_ != nullptr && sqlite3_step(stmt_) == SQLITE_ROW; }
  // Runs a statement that returns no rows.
  base::Result<void> Run(std::string_view what) {
    if (stmt_ == nullptr || sqlite3_step(stmt_) != SQLITE_DONE) {
      return std::unexpected(SqliteFailure(db_, what));
    }
    return {};
  }
  // Valid after Row has returned true, like Blob.
  [[nodiscard]] int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The first column of the first row, 0 when there is none (a count, a pragma's value).
  [[nodiscard]] int64_t FirstInt() { return Row() ? Int(0) : 0; }
  [[nodiscard]] std::string Blob(int col) const {
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty string. Taking
    // the length from SQLite keeps zero bytes inside a value.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return data == nullptr
               ? std::string()
               : std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The last parameter bound; it is raised before use because SQLite numbers parameters from 1.
  int index_ = 0;
};

std::string IdText(const peer::ID& id) { return std::string(base::AsString(id.Bytes())); }

// Makes missing parents first by recursion. For a/b/c with a present, the calls go down to a,
// which returns at once, and then b and c are made. Directories that already exist keep their
// mode.
base::Result<void> MakeDirectory(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  // The parent of the root is the root itself, so the comparison ends the recursion there; an
  // empty parent ends it for a relative path.
  if (!parent.empty() && parent != dir) {
    if (auto made = MakeDirectory(parent.string()); !made) return made;
  }
  // EEXIST is accepted because another process may make the directory between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("mkdir {}", dir)));
  }
  // The mode is the store's, whatever the process umask is.
  if (::chmod(dir.c_str(), 0755) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("chmod {}", dir)));
  }
  return {};
}

// SQLite retries a locked file for up to this long before it gives up. Store methods hold mu_
// meanwhile, so other threads wait too.
constexpr int kBusyTimeoutMs = 1000;

// auto_vacuum must be set before the first table exists, so that free pages can be handed back
// in rounds; a file made before keeps its setting and is then never shrunk.
constexpr const char* kSchema = R"(
PRAGMA auto_vacuum = INCREMENTAL;
CREATE TABLE IF NOT EXISTS records (
  key BLOB PRIMARY KEY, value BLOB NOT NULL, writer BLOB NOT NULL, written INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS records_by_writer ON records (writer);
CREATE TABLE IF NOT EXISTS providers (
  key BLOB NOT NULL, provider BLOB NOT NULL, written INTEGER NOT NULL,
  PRIMARY KEY (key, provider));
CREATE INDEX IF NOT EXISTS providers_by_provider ON providers (provider);
)";

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(base::Clock& clock, const std::string& dir,
                                                 StoreLimits limits) {
  std::string file = ":memory:";
  if (!dir.empty()) {
    if (auto made = MakeDirectory(dir); !made) return std::unexpected(made.error());
    file = (std::filesystem::path(dir) / kStoreFile).string();
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so methods must hold mu_
  // around their use of db_.
  const int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle gets its owner before rc is looked at, because SQLite wants it closed even after a
  // failed open.
  std::unique_ptr<Store> store(new Store(clock, limits, db));
  if (rc != SQLITE_OK) {
    return std::unexpected(SqliteFailure(db, fmt::format("open dht store {}", file)));
  }
  // Another process (an earlier run still closing) may hold the file's lock for a moment.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // SQLite opens files lazily, so a file that is not a database is first noticed here. No lock is
  // needed, as nobody else has the store yet.
  if (auto r = store->Exec(kSchema); !r) {
    return std::unexpected(base::Wrap(r.error(), fmt::format("dht store {}", file)));
  }
  return store;
}

Store::Store(base::Clock& clock, StoreLimits limits, sqlite3* db)
    : clock_(clock), limits_(limits), db_(db) {}

Store::~Store() { sqlite3_close(db_); }

int64_t Store::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
      .count();
}

// With a TTL of 21,600,000 ms and a clock at 30,000,000, the cutoff is 8,400,000: a row written at
// that moment is expired, one written a millisecond later is still served.
int64_t Store::CutoffMs() const {
  return NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kRecordTTL).count();
}

// Takes no lock: the caller holds mu_, which is not recursive. The same goes for both Count
// overloads.
base::Result<void> Store::Exec(const char* sql) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(SqliteFailure(db_, "dht store"));
  }
  return {};
}

int64_t Store::Count(const char* sql) const { return Statement(db_, sql).FirstInt(); }

int64_t Store::Count(const char* sql, const std::string& arg) const {
  return Statement(db_, sql).Bind(arg).FirstInt();
}

base::Result<void> Store::PutValue(const std::string& key, const std::string& value,
                                   const peer::ID& from) {
  std::lock_guard lock(mu_);
  const std::string writer = IdText(from);
  std::optional<std::string> current;
  {
    Statement s(db_, "SELECT writer FROM records WHERE key = ?");
    if (s.Bind(key).Row()) current = s.Blob(0);
  }
  // An absent row compares unequal to any writer. A new key needs room in total and for the peer;
  // taking over another peer's key leaves the total as it is and needs only the peer's own room.
  if (current != writer) {
    const bool room = (current || Count("SELECT COUNT(*) FROM records") <
                                      static_cast<int64_t>(limits_.max_records)) &&
                      Count("SELECT COUNT(*) FROM records WHERE writer = ?", writer) <
                          static_cast<int64_t>(limits_.max_records_per_peer);
    if (!room) {
      ++refusals_;
      return std::unexpected(base::Error("record store full"));
    }
  }
  // Replacing also rewrites writer and written, so the entry's age starts again and it counts for
  // the new writer from now on.
  return Statement(
             db_,
             "INSERT OR REPLACE INTO records (key, value, writer, written) VALUES (?, ?, ?, ?)")
      .Bind(key)
      .Bind(value)
      .Bind(writer)
      .Bind(NowMs())
      .Run("put record");
}

std::optional<std::string> Store::GetValue(const std::string& key) const {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT value FROM records WHERE key = ? AND written > ?");
  if (!s.Bind(key).Bind(CutoffMs()).Row()) {
    return std::nullopt;
  }
  return s.Blob(0);
}

base::Result<void> Store::AddProvider(const std::string& key, const peer::ID& provider) {
  std::lock_guard lock(mu_);
  const std::string id = IdText(provider);
  bool known = false;
  {
    // An expired row that has not been collected also counts as known, so its provider can renew
    // it without new room.
    Statement s(db_, "SELECT 1 FROM providers WHERE key = ? AND provider = ?");
    known = s.Bind(key).Bind(id).Row();
  }
  if (!known) {
    // A key that already has providers is already among the distinct keys, so the key bound
    // matters for a first provider alone. With the default of 20 per key, the 21st is refused
    // because 20 < 20 is false.
    const int64_t for_key = Count("SELECT COUNT(*) FROM providers WHERE key = ?", key);
    const bool room = (for_key > 0 || Count("SELECT COUNT(DISTINCT key) FROM providers") <
                                          static_cast<int64_t>(limits_.max_provider_keys)) &&
                      for_key < static_cast<int64_t>(limits_.max_providers_per_key) &&
                      Count("SELECT COUNT(*) FROM providers WHERE provider = ?", id) <
                          static_cast<int64_t>(limits_.max_provider_entries_per_peer);
    if (!room) {
      ++refusals_;
      return std::unexpected(base::Error("provider store full"));
    }
  }
  return Statement(db_,
                   "INSERT OR REPLACE INTO providers (key, provider, written) VALUES (?, ?, ?)")
      .Bind(key)
      .Bind(id)
      .Bind(NowMs())
      .Run("add provider");
}

std::vector<peer::ID> Store::GetProviders(const std::string& key) const {
  std::lock_guard lock(mu_);
  std::vector<peer::ID> out;
  Statement s(db_, "SELECT provider FROM providers WHERE key = ? AND written > ?");
  s.Bind(key).Bind(CutoffMs());
  while (s.Row()) {
    const std::string raw = s.Blob(0);
    out.push_back(peer::ID::FromBytes(base::AsSpan(raw)));
  }
  return out;
}

base::Result<size_t> Store::CollectExpired() {
  std::lock_guard lock(mu_);
  // One cutoff serves both tables, so they are judged at the same moment.
  const int64_t cutoff = CutoffMs();
  size_t dropped = 0;
  for (const char* sql :
       {"DELETE FROM records WHERE written <= ?", "DELETE FROM providers WHERE written <= ?"}) {
    if (auto r = Statement(db_, sql).Bind(cutoff).Run("drop expired"); !r)
      return std::unexpected(r.error());
    // sqlite3_changes speaks of the latest finished write on the connection, so it is read before
    // the next DELETE runs.
    dropped += static_cast<size_t>(sqlite3_changes(db_));
  }
  return dropped;
}

double Store::FreeRatio() const {
  std::lock_guard lock(mu_);
  const int64_t pages = Count("PRAGMA page_count");
  if (pages == 0) return 0;
  return static_cast<double>(Count("PRAGMA freelist_count")) / static_cast<double>(pages);
}

// CollectExpired and FreeRatio lock mu_ themselves and must be called without it. As a rough
// example, 810 pages with 800 free go down by 256 a round to 544, 288 and 32 free; 32 of 42 is
// still above 0.3, so a fourth round follows.
base::Result<int> Store::CollectGarbage(const base::Context& ctx) {
  if (auto dropped = CollectExpired(); !dropped) return std::unexpected(dropped.error());
  int rounds = 0;
  while (FreeRatio() >= kReclaimFreeRatio) {
    // The first round starts at once and later ones wait for the gap. The lock is not held here,
    // so other calls get their turn.
    if (rounds > 0 &&
        !base::Select(ctx).OnDeadline(clock_, clock_.Now() + kReclaimRoundGap, [] {}).Wait()) {
      return std::unexpected(ctx.Cause());
    }
    std::lock_guard lock(mu_);
    // Counted under the same lock as the vacuum, so that a write in between cannot disturb the
    // comparison below.
    const int64_t before = Count("PRAGMA freelist_count");
    if (auto r = Exec(fmt::format("PRAGMA incremental_vacuum({})", kReclaimPagesPerRound).c_str());
        !r) {
      return std::unexpected(r.error());
    }
    ++rounds;
    // A file made without incremental vacuum frees nothing: stop instead of spinning.
    if (Count("PRAGMA freelist_count") == before) break;
  }
  return rounds;
}

uint64_t Store::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(Count("SELECT COUNT(*) FROM records") +
                             Count("SELECT COUNT(*) FROM providers"));
}

}  // namespace p2p::kademlia
