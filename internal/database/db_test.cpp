/*
 * Runs the record layer against SQLite files in a temporary directory. The fixture opens a new
 * test.db for each of its tests; a test then migrates a record type, writes through typed calls
 * such as Create and Save, and reads back through Find, Where or First, turning to raw Query where
 * typed calls would hide a row or an index. The last test needs no database and checks the text
 * form of times.
 */
#include "internal/database/db.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace zerla::database {
namespace {

// Embeds Model, so SchemaOf adds an `id` key counted by the database; the four declared columns
// cover text, integer, bool and nullable text. Unique() on name makes the index idx_widget_name.
struct Widget {
  Model model{};
  std::string Name{};
  int64_t Size = 0;
  bool Enabled = false;
  std::optional<std::string> Note{};
  static constexpr std::string_view TableName() { return "widget"; }
  static std::vector<ColumnSpec<Widget>> Columns() {
    // Default(7) goes into the table definition and is separate from the member initializer 0:
    // Create stores the member's 0, while rows that predate the column read 7.
    return {Col<Widget>("name", &Widget::Name).Unique(),
            Col<Widget>("size", &Widget::Size).Default(7), Col<Widget>("enabled", &Widget::Enabled),
            Col<Widget>("note", &Widget::Note)};
  }
};

// Text-keyed, with a composite unique index.
struct Route {
  // Timestamps carries no id, so the record must mark a key of its own; without PrimaryKey() on id
  // the declaration would count 0 keys and be refused.
  Timestamps model{};
  std::string Id{};
  std::string Src{};
  std::string Dst{};
  uint64_t Bytes = 0;
  base::Bytes Blob{};
  static constexpr std::string_view TableName() { return "route"; }
  static std::vector<ColumnSpec<Route>> Columns() {
    // Both src and dst name the index "unique", which FinishTable folds into one index over (src,
    // dst); either value may repeat as long as the pair does not.
    return {Col<Route>("id", &Route::Id).PrimaryKey().Unique(),
            Col<Route>("src", &Route::Src).UniqueIndex("unique"),
            Col<Route>("dst", &Route::Dst).UniqueIndex("unique"),
            Col<Route>("bytes", &Route::Bytes), Col<Route>("blob", &Route::Blob)};
  }
};

// Model already brings the key `id`, so marking `other` as well gives two keys, which Validate
// rejects.
struct TwoKeys {
  Model model{};
  std::string Other{};
  static constexpr std::string_view TableName() { return "two_keys"; }
  static std::vector<ColumnSpec<TwoKeys>> Columns() {
    return {Col<TwoKeys>("other", &TwoKeys::Other).PrimaryKey()};
  }
};

class RecordLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::Open(dir_ / "test.db", OpenOptions{});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    // Durability is not under test here; skipping the syncs keeps the suite fast.
    ASSERT_TRUE(db_->Exec("PRAGMA synchronous = OFF").has_value());
  }
  void TearDown() override { db_.reset(); }

  // Order matters: dir_ is initialized from tmp_, and members are destroyed in reverse, so the
  // database handle goes before its directory.
  base::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.Path();
  std::shared_ptr<Db> db_;
};

TEST_F(RecordLayerTest, CreateReturnsTheStoredRowAndQueriesBindValues) {
  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());
  Widget a{.Name = "alpha", .Size = 3};
  Widget b{.Name = "beta", .Note = "x"};
  ASSERT_TRUE(db_->Create(a).has_value());
  ASSERT_TRUE(db_->Create(b).has_value());
  EXPECT_EQ(a.model.ID, 1);
  EXPECT_EQ(b.model.ID, 2);
  EXPECT_NE(a.model.CreatedAt, base::WallTime{});
  EXPECT_EQ(a.model.CreatedAt, a.model.UpdatedAt);

  auto found = db_->Where<Widget>("name = ?", {"beta"});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].model.ID, 2);
  EXPECT_EQ((*found)[0].Note, std::optional<std::string>("x"));
  EXPECT_EQ((*found)[0].model.CreatedAt,
            b.model.CreatedAt);  // the time survives the text round trip

  // A value that would change the statement if it were spliced in matches nothing.
  auto injected = db_->Where<Widget>("name = ?", {"x' OR '1'='1"});
  ASSERT_TRUE(injected.has_value());
  EXPECT_TRUE(injected->empty());

  auto first = db_->First<Widget>();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, "alpha");
  EXPECT_FALSE(first->Note.has_value());

  // First reports no match as the error ErrRecordNotFound, unlike Where, which succeeded with an
  // empty list above.
  auto none = db_->First<Widget>("name = ?", {"gamma"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrRecordNotFound()));

  Widget dup{.Name = "alpha"};
  auto again = db_->Create(dup);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsConstraintViolation(again.error())) << again.error().Message();

  // A table dropped and made again counts its rows from 1 once more.
  ASSERT_TRUE(db_->DropTable<Widget>().has_value());
  EXPECT_FALSE(db_->HasTable<Widget>().value());
  ASSERT_TRUE(db_->DropTable<Widget>().has_value());  // no table: still no error
  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());
  // The name alpha is free again because the unique index went with the dropped table, and SQLite
  // forgets an AUTOINCREMENT counter when its table is dropped.
  Widget fresh{.Name = "alpha"};
  ASSERT_TRUE(db_->Create(fresh).has_value());
  EXPECT_EQ(fresh.model.ID, 1);
}

TEST_F(RecordLayerTest, SoftDeletedRowsAreInvisibleUntilHardDeleted) {
  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());
  Widget keep{.Name = "keep"};
  Widget gone{.Name = "gone"};
  ASSERT_TRUE(db_->Create(keep).has_value());
  ASSERT_TRUE(db_->Create(gone).has_value());

  // Delete returns how many rows it marked: 1 now, and 0 on the repeat below, because a marked row
  // no longer matches.
  auto deleted = db_->Delete(gone);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 1);

  auto all = db_->Find<Widget>();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "keep");
  EXPECT_FALSE(db_->First<Widget>("name = ?", {"gone"}).has_value());
  EXPECT_EQ(db_->Count<Widget>().value(), 1);
  // Writes skip it too, and deleting it again changes nothing.
  EXPECT_EQ(db_->Update<Widget>("", {}, {{"size", 99}}).value(), 1);
  EXPECT_EQ(db_->Delete(gone).value(), 0);

  // The row is still in the file, marked.
  auto raw = db_->Query("SELECT size, deleted_at FROM widget WHERE name = 'gone'");
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0][0].As<int64_t>().value(), 0);  // the update above passed it by
  EXPECT_FALSE((*raw)[0][1].IsNull());

  // HardDelete also matches marked rows and removes them from the table, so even raw SQL finds
  // nothing afterwards.
  EXPECT_EQ(db_->HardDelete<Widget>("name = ?", {"gone"}).value(), 1);
  EXPECT_EQ(db_->Query("SELECT 1 FROM widget WHERE name = 'gone'").value().size(), 0u);
}

TEST_F(RecordLayerTest, MigrationAddsMissingColumnsAndIndexesKeepingRows) {
  // The table as an older release created it: no "size", "enabled", "note", no indexes.
  ASSERT_TRUE(db_->Exec("CREATE TABLE widget (id integer PRIMARY KEY AUTOINCREMENT, name text, "
                        "created_at datetime, updated_at datetime, deleted_at datetime)")
                  .has_value());
  // The times have neither fraction nor offset; the layer must still read them, as UTC.
  ASSERT_TRUE(db_->Exec("INSERT INTO widget (name, created_at, updated_at) VALUES "
                        "('old', '2024-03-01 10:00:00', '2024-03-01 10:00:00')")
                  .has_value());

  auto migrated = db_->AutoMigrate<Widget>();
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());  // a second pass changes nothing

  auto rows = db_->Find<Widget>();
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "old");
  EXPECT_EQ((*rows)[0].Size, 7);  // the new column's default
  EXPECT_EQ(FormatTime((*rows)[0].model.CreatedAt), "2024-03-01 10:00:00.000000000+00:00");

  auto indexes = db_->Query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND "
      "tbl_name = 'widget' ORDER BY name");
  ASSERT_TRUE(indexes.has_value());
  // One index comes from the Index() SchemaOf puts on deleted_at, the other from Unique() on name.
  // The integer primary key is the rowid itself in SQLite and needs no index.
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_EQ((*indexes)[0][0].As<std::string>().value(), "idx_widget_deleted_at");
  EXPECT_EQ((*indexes)[1][0].As<std::string>().value(), "idx_widget_name");
  Widget dup{.Name = "old"};
  EXPECT_FALSE(db_->Create(dup).has_value());  // the unique index now holds
}

TEST_F(RecordLayerTest, TextKeyedRecordsSaveAsUpsertAndHonourCompositeUniqueness) {
  ASSERT_TRUE(db_->AutoMigrate<Route>().has_value());
  // Bytes holds the largest uint64_t, beyond SQLite's signed 64-bit integers, and Blob starts with
  // a zero byte, which would end a C string; both must come back unchanged.
  Route r{.Id = "peer-a",
          .Src = "10.0.0.1",
          .Dst = "10.0.0.2",
          .Bytes = std::numeric_limits<uint64_t>::max(),
          .Blob = {0x00, 0xff, 0x27}};
  ASSERT_TRUE(db_->Save(r).has_value());  // no row yet: inserted
  r.Dst = "10.0.0.3";
  ASSERT_TRUE(db_->Save(r).has_value());  // updated in place
  auto all = db_->Find<Route>();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Dst, "10.0.0.3");
  EXPECT_EQ((*all)[0].Bytes, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*all)[0].Blob, (base::Bytes{0x00, 0xff, 0x27}));

  // A new key, but the same src and dst that peer-a holds since its second Save, so the composite
  // index refuses it, not the key.
  Route same_pair{.Id = "peer-b", .Src = "10.0.0.1", .Dst = "10.0.0.3"};
  auto clash = db_->Create(same_pair);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(IsConstraintViolation(clash.error()));
  // Shares src with peer-a but not dst, which the pair index allows; it would fail if each column
  // were unique by itself.
  Route other_pair{.Id = "peer-b", .Src = "10.0.0.1", .Dst = "10.0.0.9"};
  EXPECT_TRUE(db_->Create(other_pair).has_value());
  Route same_key{.Id = "peer-b", .Src = "x", .Dst = "y"};
  EXPECT_FALSE(db_->Create(same_key).has_value());
}

TEST_F(RecordLayerTest, TransactionCommitsOrRollsBackAsAWhole) {
  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());
  // The callback's result decides the outcome: an error rolls back all it wrote and is handed to
  // the caller, an empty result commits.
  auto failed = db_->Transaction([](Tx& tx) -> base::Result<void> {
    Widget w{.Name = "first"};
    if (auto r = tx.Create(w); !r) return r;
    Widget dup{.Name = "first"};
    return tx.Create(dup);  // constraint failure: everything goes
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(IsConstraintViolation(failed.error()));
  EXPECT_EQ(db_->Count<Widget>().value(), 0);

  auto ok = db_->Transaction([](Tx& tx) -> base::Result<void> {
    Widget a{.Name = "a"};
    Widget b{.Name = "b"};
    if (auto r = tx.Create(a); !r) return r;
    if (auto r = tx.Create(b); !r) return r;
    auto n = tx.Update<Widget>("name = ?", {"a"}, {{"enabled", true}});
    // n holds a row count or an error, a different result type from the callback's, so the error
    // has to be wrapped anew.
    if (!n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(db_->Count<Widget>().value(), 2);
  EXPECT_TRUE(db_->First<Widget>("name = ?", {"a"}).value().Enabled);
}

TEST_F(RecordLayerTest, BadDeclarationsAndUnknownColumnsAreRefused) {
  auto migrated = db_->AutoMigrate<TwoKeys>();
  ASSERT_FALSE(migrated.has_value());
  EXPECT_THAT(migrated.error().Message(), testing::HasSubstr("2 primary keys"));
  EXPECT_FALSE(db_->Find<TwoKeys>().has_value());

  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());
  // Column names become part of the statement and can't be bound; put in unchecked, this one would
  // read SET name = 'x', size = 1 and write two columns.
  auto update = db_->Update<Widget>("", {}, {{"name = 'x', size", 1}});
  ASSERT_FALSE(update.has_value());
  EXPECT_THAT(update.error().Message(), testing::HasSubstr("no column"));
  EXPECT_FALSE(db_->Where<Widget>("name = ?", {}).has_value());  // marks and values must match
  // Two statements in one string are refused as a whole; SQLite's prepare call compiles just the
  // first and would leave the second unrun.
  EXPECT_FALSE(db_->Exec("DELETE FROM widget; DROP TABLE widget").has_value());
}

TEST_F(RecordLayerTest, ConnectionPastItsLifetimeIsReplacedWithTheSameSettings) {
  // With a lifetime of zero the connection has expired by the next use, so the calls below run on
  // replacements.
  auto db = Db::Open(dir_ / "short.db", OpenOptions{.max_lifetime = base::Duration::zero()});
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->AutoMigrate<Widget>().has_value());
  Widget w{.Name = "kept"};
  ASSERT_TRUE((*db)->Create(w).has_value());
  // busy_timeout belongs to a connection, not to the file, so a replacement must have it set
  // again.
  auto timeout = (*db)->Query("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ((*timeout)[0][0].As<int64_t>().value(), 30000);
  EXPECT_EQ((*db)->Count<Widget>().value(), 1);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "short.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecordLayerTest, CallsFromManyThreadsShareTheOneConnection) {
  ASSERT_TRUE(db_->AutoMigrate<Widget>().has_value());
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the locals taken by
    // reference stay alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Names run from w0-0 to w3-19 and are distinct across threads, so a unique violation
        // can't cause a failure; 4 threads with 20 inserts leave 80 rows.
        Widget w{.Name = fmt::format("w{}-{}", t, i)};
        if (!db_->Create(w) || !db_->First<Widget>("name = ?", {w.Name})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_->Count<Widget>().value(), kThreads * kEach);
}

TEST(TimeTextTest, ParsesTheFormsSqliteAndWritersUse) {
  struct Case {
    const char* text;
    const char* stored;  // nullptr: refused
  };
  // Accepted times are converted to UTC: 12:00 at +02:00 and 08:30 at -01:30 both become 10:00,
  // and the fraction .5 is filled up to .500000000. A bare date, month 13, a point without digits
  // and an offset without a colon are refused.
  const Case cases[] = {
      {"2024-03-01 10:00:00", "2024-03-01 10:00:00.000000000+00:00"},
      {"2024-03-01T10:00:00Z", "2024-03-01 10:00:00.000000000+00:00"},
      {"2024-03-01 10:00:00.5", "2024-03-01 10:00:00.500000000+00:00"},
      {"2024-03-01 12:00:00.123456789+02:00", "2024-03-01 10:00:00.123456789+00:00"},
      {"2024-03-01 08:30:00-01:30", "2024-03-01 10:00:00.000000000+00:00"},
      {"2024-03-01", nullptr},
      {"2024-13-01 10:00:00", nullptr},
      {"2024-03-01 10:00:00.", nullptr},
      {"2024-03-01 10:00:00+0200", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    if (!c.stored) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(FormatTime(*t), c.stored);
  }
}

}  // namespace
}  // namespace zerla::database
