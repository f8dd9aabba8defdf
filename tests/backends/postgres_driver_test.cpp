// The PostgreSQL store's driver: its connections (non-blocking, pipelined, prepared
// statements), its pool and its Backend. The tests that need a server read its address from
// VELMOR_PG_URL and are skipped without it (scripts/pg_cluster.sh starts a throwaway
// cluster and sets it).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/awaited.hpp"
#include "backends/database_error_of.hpp"
#include "backends/postgres/connection.hpp"
#include "backends/postgres/pipeline.hpp"
#include "backends/postgres/pool.hpp"
#include "backends/postgres/results.hpp"
#include "backends/postgres/settings.hpp"
#include "backends/table_layout.hpp"
#include "velmor_models/backends/postgres/postgres_backend.hpp"
#include "velmor_models/backends/registry.hpp"
#include "velmor_models/backends/tables.hpp"
#include "velmor_models/querysets/async_executor.hpp"
#include "velmor_models/querysets/errors.hpp"
#include "velmor_models/querysets/qsetkit.hpp"
#include "velmor_utils/errors.hpp"
#include "velmor_utils/utils/decorators.hpp"

namespace {

namespace asio = boost::asio;
namespace backends = velmor_models::backends;
namespace driver = backends::driver;
namespace postgres = backends::postgres;
namespace json = boost::json;
using backends::PostgresBackend;
using backends::table_of;
using driver::Blob;
using driver::Value;
using velmor_models::classes::model::CoreTypes;
using velmor_models::classes::model::Model;
using velmor_models::classes::model::ModelClass;
using velmor_models::classes::model::ModelClassPtr;
using velmor_models::querysets::errors::DatabaseError;
using velmor_models::querysets::errors::DatabaseErrorCategory;
using velmor_models::querysets::executor::AsyncExecutor;
using velmor_models::querysets::executor::Executor;
using velmor_models::querysets::qsetkit::QuerySet;
using velmor_test::database_error_of;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::string> server() {
  const char* url = std::getenv("VELMOR_PG_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// The store's URL for the test server, with the store's parameters `params` ("k=v").
std::string store_url(const std::vector<std::string>& params = {}) {
  const std::string base = *server();
  const bool uri = base.starts_with("postgresql://") || base.starts_with("postgres://");
  std::string out = uri ? base : "postgresql:" + base;
  char sep = uri ? (base.find('?') == std::string::npos ? '?' : '&') : ' ';
  for (const std::string& p : params) {
    (out += sep) += p;
    if (uri) sep = '&';
  }
  return out;
}

postgres::Connection& pg(const driver::Lease& lease) {
  return dynamic_cast<postgres::Connection&>(*lease);
}

std::int64_t integer(const std::optional<Value>& v) {
  return driver::integer_of(v.value(), "value");
}

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server())
      GTEST_SKIP() << "VELMOR_PG_URL is not set: no PostgreSQL server to test against "
                      "(scripts/pg_cluster.sh starts one and sets it)";
    backends::reset();
  }
  void TearDown() override { backends::reset(); }

  // The store of `alias`, configured with the store's parameters `params`.
  std::shared_ptr<PostgresBackend> open(const std::string& alias,
                                        const std::vector<std::string>& params = {}) {
    backends::configure(alias, store_url(params));
    return std::dynamic_pointer_cast<PostgresBackend>(backends::backend_for(alias));
  }
  // Runs statements on a connection of their own (set-up, and killing other connections).
  void admin(const std::vector<std::string>& statements) {
    driver::Lease lease = open("pg_admin")->lease();
    for (const std::string& s : statements) lease->execute(s, {});
  }
};

// ---- URLs (no server needed) ----

TEST(PostgresUrl, StoreParametersAreTakenOutAndTheRestGoesToLibpqWhole) {
  const auto uri = postgres::read_settings(
      "a", backends::parse_database_url(
               "postgresql://ann:s3cret@db.example:5433/app?sslmode=require&pool_max=3&"
               "statement_cache=0&target_session_attrs=read-write&acquire_timeout_ms=250"));
  ASSERT_EQ(uri.libpq.size(), 1u);
  EXPECT_EQ(uri.libpq[0].first, "dbname");
  EXPECT_EQ(uri.libpq[0].second,
            "postgresql://ann:s3cret@db.example:5433/app?sslmode=require&"
            "target_session_attrs=read-write");
  EXPECT_EQ(uri.pool_max, 3u);
  EXPECT_EQ(uri.statement_cache, 0u);
  EXPECT_EQ(uri.acquire_timeout, 250ms);
  EXPECT_EQ(uri.url.find("s3cret"), std::string::npos) << uri.url;

  const auto kv = postgres::read_settings(
      "a", backends::parse_database_url("postgres:host=/tmp/x port=5 pool_min=2 "
                                        "password='it\\'s secret' dbname=d idle_check_s=7"));
  EXPECT_EQ(kv.libpq.at(0).second.find("pool_min"), std::string::npos);
  EXPECT_NE(kv.libpq.at(0).second.find("dbname=d"), std::string::npos);
  EXPECT_EQ(kv.pool_min, 2u);
  EXPECT_EQ(kv.idle_check, 7s);
  EXPECT_EQ(kv.url.find("secret"), std::string::npos) << kv.url;

  EXPECT_THROW(
      postgres::read_settings("a", backends::parse_database_url("postgresql://h/db?pool_max=0")),
      velmor_utils::errors::ValueError);
}

TEST(PostgresUrl, AnUnreachableServerFailsAtConfigurationNamingTheMaskedUrl) {
  backends::reset();
  const std::string url = "postgresql://ann:s3cret@127.0.0.1:1/db?connect_timeout=2";
  const DatabaseError e = database_error_of([&] { backends::configure("nowhere", url); });
  EXPECT_NE(std::string(e.what()).find("postgresql://ann:***@127.0.0.1:1/db"), std::string::npos)
      << e.what();
  EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  EXPECT_EQ(e.category(), DatabaseErrorCategory::connection_lost);
  const DatabaseError parse =
      database_error_of([] { backends::configure("bad", "postgresql:nonsense=1"); });
  EXPECT_NE(std::string(parse.what()).find("postgresql:nonsense=1"), std::string::npos);
  EXPECT_EQ(parse.category(), DatabaseErrorCategory::other);
  // No server behind a socket path fails at once too, and is no fault of the parameters.
  const DatabaseError down =
      database_error_of([] { backends::configure("down", "postgresql:host=/nonexistent port=5"); });
  EXPECT_EQ(down.category(), DatabaseErrorCategory::connection_lost) << down.what();
  backends::reset();
}

// ---- Round trips: the synchronous calls (poll) and their coroutine forms (the caller's
// loop) run the same steps ----

class PostgresRoundTrip : public PostgresStore, public ::testing::WithParamInterface<bool> {
 protected:
  bool coroutine() const { return GetParam(); }
  std::int64_t exec(driver::Connection& c, std::string sql, std::vector<Value> params = {}) {
    if (!coroutine()) return c.execute(sql, params);
    return velmor_test::awaited(c.aexecute(std::move(sql), std::move(params)));
  }
  driver::Rows fetch(driver::Connection& c, std::string sql, std::vector<Value> params = {}) {
    if (!coroutine()) return c.fetch(sql, std::move(params));
    return velmor_test::awaited(c.afetch(std::move(sql), std::move(params)));
  }
};

TEST_P(PostgresRoundTrip, EveryKindOfValueRoundTripsInTextAndBinaryResults) {
  driver::Lease lease = open("pg")->lease();
  exec(*lease,
       "CREATE TEMPORARY TABLE drv_values (i bigint, r double precision, b bytea, t text, j jsonb, "
       "n numeric, f boolean, s smallint, k integer, fl real)");
  const std::string bytes("\0\x01\xff'\\x", 6);
  const std::vector<Value> row = {std::int64_t{-9007199254740993},
                                  0.1,
                                  Blob{bytes},
                                  std::string("Zoë \"quoted\" \\ $1"),
                                  std::string(R"({"a": [1, 2.5, null]})"),
                                  std::string("12.50"),
                                  std::string("true"),
                                  std::int64_t{-7},
                                  std::int64_t{2147483647},
                                  1.5};
  EXPECT_EQ(
      exec(*lease, "INSERT INTO drv_values VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)", row),
      1);
  exec(*lease, "INSERT INTO drv_values VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
       std::vector<Value>(10));
  const std::string select = "SELECT i, r, b, t, j, n, f, s, k, fl FROM drv_values ORDER BY i";
  // The first run reads text; from the second on the cached statement reads binary.
  const driver::Rows first = fetch(*lease, select);
  const driver::Rows second = fetch(*lease, select);
  for (const driver::Rows* rows : {&first, &second}) {
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(rows->columns,
              (std::vector<std::string>{"i", "r", "b", "t", "j", "n", "f", "s", "k", "fl"}));
    const std::vector<Value>& got = rows->rows[0];
    EXPECT_EQ(got[0], Value(std::int64_t{-9007199254740993}));
    EXPECT_EQ(got[1], Value(0.1));
    EXPECT_EQ(got[2], Value(Blob{bytes}));
    EXPECT_EQ(got[3], row[3]);
    EXPECT_EQ(got[4], Value(std::string(R"({"a": [1, 2.5, null]})")));
    EXPECT_EQ(got[5], Value(std::string("12.50")));
    EXPECT_EQ(got[6], Value(std::int64_t{1}));
    EXPECT_EQ(got[7], Value(std::int64_t{-7}));
    EXPECT_EQ(got[8], Value(std::int64_t{2147483647}));
    EXPECT_EQ(got[9], Value(1.5));
    for (const Value& v : rows->rows[1]) EXPECT_TRUE(std::holds_alternative<std::monostate>(v));
  }
  // Text holding a NUL would be cut short by libpq: refused instead.
  const std::vector<Value> nul = {std::string("a\0b", 3)};
  EXPECT_THROW(exec(*lease, "SELECT $1", nul), velmor_utils::errors::ValueError);
  EXPECT_EQ(integer(lease->scalar("SELECT count(*) FROM drv_values")), 2);
}

// A class per form: the two forms may run at once, in two test processes.
const ModelClassPtr& sample(bool coroutine) {
  auto make = [](const char* name, const char* table) {
    return ModelClass::create(name, table,
                              {{"id", CoreTypes::INTEGER, true, {}},
                               {"score", CoreTypes::NUMBER, false, {}},
                               {"active", CoreTypes::BOOLEAN, false, {}},
                               {"name", CoreTypes::STRING, false, {}},
                               {"born", CoreTypes::DATE, false, {}},
                               {"tags", CoreTypes::ARRAY, false, {}},
                               {"extra", CoreTypes::DICTIONARY, false, {}},
                               {"blob", CoreTypes::BINARY, false, {}}});
  };
  static const ModelClassPtr sync = make("PgSampleSync", "drv_samples_sync");
  static const ModelClassPtr awaited = make("PgSampleCoroutine", "drv_samples_coroutine");
  return coroutine ? awaited : sync;
}

TEST_P(PostgresRoundTrip, RecordsRoundTripThroughTheStoreInTheirCoreTypes) {
  const ModelClass& cls = *sample(coroutine());
  admin({"DROP TABLE IF EXISTS " + table_of(cls)});
  open("pg");
  backends::create_table("pg", cls, {"name"});
  std::vector<json::object> records{{{"id", std::int64_t{9007199254740993}},
                                     {"score", 3},
                                     {"active", true},
                                     {"name", "Zoë"},
                                     {"born", "2024-02-29"},
                                     {"tags", json::array{1, "two", nullptr}},
                                     {"extra", json::object{{"k", json::array{1.5}}}},
                                     {"blob", "AAH/"},
                                     {"_metadata", json::object{{"object_id", "\"s-1\""}}},
                                     {"_object_id", "s-1"},
                                     {"_object_version", 1}},
                                    {{"id", 2}, {"score", 29.5}, {"active", false}}};
  // Enough more for several statements: whole batches and the rest in smaller ones.
  for (int i = 3; i < 1200; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'n');
    records.push_back({{"id", i}, {"name", name}});
  }
  const auto all = QuerySet<Model>(sample(coroutine())).using_("pg").order_by("id");
  std::optional<std::vector<velmor_glue::Data>> rows;
  if (!coroutine()) {
    backends::insert_records("pg", cls, records);
    rows = Executor(all).query();
    EXPECT_EQ(Executor(all).count(), 1199);
  } else {
    auto store = backends::backend_for("pg");
    velmor_test::awaited([](std::shared_ptr<backends::Backend> store, const ModelClass& cls,
                            const std::vector<json::object>& records) -> asio::awaitable<void> {
      driver::Lease lease = co_await store->alease();
      co_await lease->abegin();
      driver::Transaction t(*lease, driver::Transaction::begun);
      co_await lease->ainsert_rows(cls, records);
      co_await t.acommit();
    }(store, cls, records));
    rows = velmor_test::awaited(AsyncExecutor(all).query());
    EXPECT_EQ(velmor_test::awaited(AsyncExecutor(all).count()), 1199);
  }
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1199u);
  const json::object& b = *rows->at(0).data;
  EXPECT_EQ(b.at("id"), 2);
  EXPECT_EQ(b.at("active"), json::value(false));
  for (const char* absent : {"name", "born", "tags", "extra", "blob"})
    EXPECT_TRUE(b.at(absent).is_null()) << absent;
  EXPECT_FALSE(b.contains("_metadata"));
  const json::object& a = *rows->back().data;
  EXPECT_EQ(a.at("id").get_int64(), 9007199254740993);
  EXPECT_TRUE(a.at("score").is_double());
  EXPECT_EQ(a.at("score").get_double(), 3.0);
  EXPECT_EQ(a.at("active"), json::value(true));
  EXPECT_EQ(a.at("name"), "Zoë");
  EXPECT_EQ(a.at("born"), "2024-02-29");
  EXPECT_EQ(a.at("tags"), (json::array{1, "two", nullptr}));
  EXPECT_EQ(a.at("extra"), (json::object{{"k", json::array{1.5}}}));
  EXPECT_EQ(a.at("blob"), "AAH/");
  EXPECT_EQ(a.at("_metadata"), R"({"object_id":"\"s-1\""})");
  // Streamed a chunk at a time (the store's cursor), the same records in the same order.
  std::vector<std::int64_t> ids;
  if (!coroutine()) {
    for (auto& i : all.iterate(100)) ids.push_back(i.model().get("id").as_int64());
  } else {
    velmor_utils::utils::decorators::ModeScope async(velmor_utils::utils::decorators::Mode::async);
    velmor_test::awaited(
        [](QuerySet<Model> q, std::vector<std::int64_t>& out) -> asio::awaitable<void> {
          auto stream = q.aiterate(100);
          while (auto i = co_await stream.next()) out.push_back(i->model().get("id").as_int64());
        }(all, ids));
  }
  ASSERT_EQ(ids.size(), 1199u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  driver::Lease lease = backends::backend_for("pg")->lease();
  const std::string address =
      "SELECT _object_id FROM " + table_of(cls) + " WHERE _object_version = 1";
  EXPECT_EQ(lease->scalar(address), Value(std::string("s-1")));
  EXPECT_EQ(rows->at(500).data->at("name"), "n502");
}

INSTANTIATE_TEST_SUITE_P(Forms, PostgresRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "coroutine" : "sync"; });

TEST_F(PostgresStore, ACursorReadsRowsAsTheyComeAndLeavingItEarlyKeepsItsConnection) {
  driver::Lease lease = open("pg", {"pool_max=1"})->lease();
  const auto start = Clock::now();
  {
    // Rows without end in sight, left after ten: the rest is never read.
    auto cursor = lease->query(
        "SELECT g, repeat('x', 1000) FROM (SELECT generate_series(1, 1000000000) AS g) s");
    EXPECT_EQ(cursor->column_count(), 2u);
    EXPECT_EQ(cursor->column_name(0), "g");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->value(0), Value(std::int64_t{10}));
  }
  EXPECT_EQ(integer(lease->scalar("SELECT 3")), 3);
  EXPECT_LT(Clock::now() - start, 10s);
  // A cursor with no rows still names its columns.
  auto empty = lease->query("SELECT 1 AS one WHERE false");
  EXPECT_EQ(empty->column_name(0), "one");
  EXPECT_FALSE(empty->next());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Rows of a billion-row view, 2 KB each, through the query sets' streamed ranges: memory
// holds about a chunk however far they are read (single-row mode), and a range left early
// leaves its connection, the pool's only one, ready for the next statement.
TEST_F(PostgresStore, StreamedRangesHoldAChunkAndLeavingEarlyKeepsTheConnection) {
  // generate_series in the select list: in FROM the server would make all its rows first.
  admin(
      {"CREATE OR REPLACE VIEW drv_endless AS SELECT g AS id, repeat('x', 2000) AS pad "
       "FROM (SELECT generate_series(1, 1000000000) AS g) s"});
  ModelClass::Options plain;
  plain.plain_table = true;
  static const ModelClassPtr cls = ModelClass::create(
      "PgEndless", "drv_endless",
      {{"id", CoreTypes::INTEGER, true, {}}, {"pad", CoreTypes::STRING, false, {}}},
      std::move(plain));
  auto store = open("pg", {"pool_max=1"});
  const auto endless = QuerySet<Model>(cls).using_("pg");
  constexpr std::int64_t rows = 100000;  // 200 MB read whole
  auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  for (bool coroutine : {false, true}) {
    SCOPED_TRACE(coroutine ? "aiterate" : "iterate");
    const long before = peak_kib();
    std::int64_t last = 0;
    if (!coroutine) {
      for (auto& i : endless.iterate(500)) {
        last = i.model().get("id").as_int64();
        if (last == rows) break;
      }
    } else {
      velmor_utils::utils::decorators::ModeScope async(
          velmor_utils::utils::decorators::Mode::async);
      velmor_test::awaited([](QuerySet<Model> q, std::int64_t& out) -> asio::awaitable<void> {
        auto stream = q.aiterate(500);
        while (auto i = co_await stream.next())
          if ((out = i->model().get("id").as_int64()) == rows) break;
      }(endless, last));
    }
    EXPECT_EQ(last, rows);
    // (A sanitizer's allocator keeps freed memory aside: the peak says nothing there.)
    if (!kSanitized) {
      EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB more at the peak";
    }
    const auto left = Clock::now();
    EXPECT_EQ(integer(store->lease()->scalar("SELECT 6")), 6);
    EXPECT_LT(Clock::now() - left, 10s);
    EXPECT_EQ(store->pool_stats().open, 1u);
  }
}

// ---- The statement cache ----

TEST_F(PostgresStore, RepeatedStatementsArePreparedOnceAndTheCacheIsBounded) {
  {
    driver::Lease lease = open("pg", {"statement_cache=4"})->lease();
    const auto before = pg(lease).cache_stats();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(integer(lease->scalar("SELECT $1::int8 + 1", {std::int64_t{i}})), i + 1);
    const auto after = pg(lease).cache_stats();
    EXPECT_EQ(after.misses - before.misses, 1u);
    EXPECT_EQ(after.hits - before.hits, 2u);
    for (int i = 0; i < 10; ++i) lease->execute("SELECT " + std::to_string(i), {});
    EXPECT_EQ(pg(lease).cache_stats().size, 4u);
    // Dropped statements are closed on the server too, before the next statement (the
    // count's first run drops one more).
    const std::string prepared = "SELECT count(*) FROM pg_prepared_statements";
    lease->scalar(prepared);
    EXPECT_EQ(integer(lease->scalar(prepared)), 4);
  }
  // Without a cache nothing stays prepared (for poolers that cannot keep statements).
  driver::Lease lease = open("pg_nocache", {"statement_cache=0"})->lease();
  for (int i = 0; i < 3; ++i) lease->execute("SELECT 1", {});
  EXPECT_EQ(integer(lease->scalar("SELECT count(*) FROM pg_prepared_statements")), 0);
}

TEST_F(PostgresStore, ACachedStatementWhoseTableChangedIsRecoveredOutsideATransactionOnly) {
  driver::Lease lease = open("pg", {"pool_max=1"})->lease();
  lease->execute("DROP TABLE IF EXISTS drv_altered", {});
  lease->execute("CREATE TABLE drv_altered (a int)", {});
  lease->execute("INSERT INTO drv_altered VALUES (1)", {});
  const std::string select = "SELECT * FROM drv_altered";
  EXPECT_EQ(lease->fetch(select).columns.size(), 1u);
  lease->execute("ALTER TABLE drv_altered ADD COLUMN b int", {});
  EXPECT_EQ(lease->fetch(select).columns.size(), 2u);  // prepared again, run again

  lease->execute("ALTER TABLE drv_altered ADD COLUMN c int", {});
  driver::Transaction t(*lease);
  const DatabaseError e = database_error_of([&] { lease->fetch(select); });
  EXPECT_EQ(e.sqlstate(), "0A000");
  EXPECT_TRUE(e.connection_usable());
  // The transaction failed with it.
  EXPECT_EQ(database_error_of([&] { lease->execute("SELECT 1", {}); }).sqlstate(), "25P02");
  t.rollback();
  EXPECT_EQ(lease->fetch(select).columns.size(), 3u);
}

// ---- Errors and their categories ----

TEST_F(PostgresStore, ServerErrorsCarryTheirSqlstateAndCategory) {
  auto store = open("pg");
  driver::Lease a = store->lease();
  driver::Lease b = store->lease();
  a->execute("DROP TABLE IF EXISTS drv_errors", {});
  a->execute("CREATE TABLE drv_errors (k int PRIMARY KEY, v int)", {});
  a->execute("INSERT INTO drv_errors VALUES (1, 0), (2, 0)", {});

  const DatabaseError unique = database_error_of(
      [&] { a->execute("INSERT INTO drv_errors VALUES ($1, 0)", {std::int64_t{1}}); });
  EXPECT_EQ(unique.category(), DatabaseErrorCategory::constraint);
  EXPECT_EQ(unique.code(), "23505");
  EXPECT_EQ(unique.sqlstate(), "23505");
  EXPECT_EQ(unique.native_code(), 0);
  EXPECT_EQ(unique.alias(), "pg");
  EXPECT_TRUE(unique.connection_usable());
  EXPECT_NE(std::string(unique.what()).find("alias 'pg'"), std::string::npos);
  EXPECT_NE(std::string(unique.what()).find("Key (k)=(1) already exists"), std::string::npos)
      << unique.what();

  a->execute("BEGIN READ ONLY", {});
  EXPECT_EQ(
      database_error_of([&] { a->execute("INSERT INTO drv_errors VALUES (3, 0)", {}); }).category(),
      DatabaseErrorCategory::read_only);
  a->rollback();

  a->execute("SET statement_timeout = 50", {});
  EXPECT_EQ(database_error_of([&] { a->execute("SELECT pg_sleep(5)", {}); }).category(),
            DatabaseErrorCategory::cancelled);
  a->execute("SET statement_timeout = 0", {});

  a->execute("BEGIN", {});
  a->execute("UPDATE drv_errors SET v = 1 WHERE k = 1", {});
  b->execute("SET lock_timeout = 50", {});
  const DatabaseError busy =
      database_error_of([&] { b->execute("UPDATE drv_errors SET v = 2 WHERE k = 1", {}); });
  EXPECT_EQ(busy.category(), DatabaseErrorCategory::busy);
  EXPECT_TRUE(busy.retryable());
  a->rollback();
  b->execute("SET lock_timeout = 0", {});

  // Write skew between two serializable transactions: one of them cannot commit.
  const std::string begin = "BEGIN ISOLATION LEVEL SERIALIZABLE";
  const std::string sum = "SELECT sum(v) FROM drv_errors";
  a->execute(begin, {});
  b->execute(begin, {});
  a->scalar(sum);
  b->scalar(sum);
  a->execute("UPDATE drv_errors SET v = v + 1 WHERE k = 1", {});
  b->execute("UPDATE drv_errors SET v = v + 1 WHERE k = 2", {});
  a->commit();
  const DatabaseError skew = database_error_of([&] {
    driver::Transaction t(*b, driver::Transaction::begun);
    t.commit();
  });
  EXPECT_EQ(skew.sqlstate(), "40001");
  EXPECT_EQ(skew.category(), DatabaseErrorCategory::conflict);
  EXPECT_TRUE(skew.retryable());
}

TEST_F(PostgresStore, ADeadlockOfTwoConnectionsIsAConflictForOneOfThem) {
  auto store = open("pg");
  driver::Lease a = store->lease();
  driver::Lease b = store->lease();
  a->execute("DROP TABLE IF EXISTS drv_deadlock", {});
  a->execute("CREATE TABLE drv_deadlock (k int PRIMARY KEY, v int)", {});
  a->execute("INSERT INTO drv_deadlock VALUES (1, 0), (2, 0)", {});
  for (driver::Lease* l : {&a, &b}) {
    (*l)->execute("SET deadlock_timeout = 100", {});
    (*l)->execute("BEGIN", {});
  }
  a->execute("UPDATE drv_deadlock SET v = 1 WHERE k = 1", {});
  b->execute("UPDATE drv_deadlock SET v = 1 WHERE k = 2", {});
  // Each now waits for the other, both on one thread: the waits never block it.
  asio::io_context loop;
  std::vector<std::string> states;
  auto update = [&](driver::Connection& c, std::string sql) -> asio::awaitable<void> {
    try {
      co_await c.aexecute(std::move(sql));
      states.push_back("done");
    } catch (const DatabaseError& e) {
      states.push_back(e.sqlstate());
      c.rollback();
    }
  };
  asio::co_spawn(loop, update(*a, "UPDATE drv_deadlock SET v = 2 WHERE k = 2"), asio::detached);
  asio::co_spawn(loop, update(*b, "UPDATE drv_deadlock SET v = 2 WHERE k = 1"), asio::detached);
  loop.run();
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"40P01", "done"}));
}

// ---- The pool ----

TEST_F(PostgresStore, WaitersAreServedInTheOrderTheyCameAndTimeOutWhenNoneComesFree) {
  auto store = open("pg", {"pool_max=1", "acquire_timeout_ms=2000"});
  asio::io_context loop;
  std::vector<int> served;
  std::optional<driver::Lease> held = store->lease();
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(
        loop,
        [&store, &served, i]() -> asio::awaitable<void> {
          driver::Lease lease = co_await store->alease();
          served.push_back(i);
          const std::string sql = "SELECT 1";
          co_await lease->aexecute(sql);
        },
        asio::detached);
  loop.poll();  // all four queue up
  EXPECT_EQ(store->pool_stats().waiting, 4u);
  held.reset();
  loop.run();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));

  auto small = open("pg_small", {"pool_max=1", "acquire_timeout_ms=100"});
  driver::Lease only = small->lease();
  const auto start = Clock::now();
  const DatabaseError e = database_error_of([&] { small->lease(); });
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(e.category(), DatabaseErrorCategory::busy);
  EXPECT_EQ(e.alias(), "pg_small");
  EXPECT_NE(std::string(e.what()).find("100 ms"), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("all 1 "), std::string::npos) << e.what();
  const DatabaseError awaited = database_error_of([&] {
    velmor_test::awaited([](std::shared_ptr<PostgresBackend> store) -> asio::awaitable<void> {
      driver::Lease lease = co_await store->alease();
    }(small));
  });
  EXPECT_EQ(awaited.category(), DatabaseErrorCategory::busy);
}

TEST_F(PostgresStore, AConnectionReturnedInATransactionIsRolledBackAndABrokenOneReplaced) {
  auto store = open("pg", {"pool_max=1"});
  admin({"DROP TABLE IF EXISTS drv_pool", "CREATE TABLE drv_pool (v int)"});
  int pid = 0;
  {
    driver::Lease lease = store->lease();
    pid = pg(lease).server_pid();
    lease->begin();
    lease->execute("INSERT INTO drv_pool VALUES (1)", {});
  }  // back in the pool, in a transaction
  {
    driver::Lease lease = store->lease();
    EXPECT_EQ(pg(lease).server_pid(), pid);  // the same connection
    EXPECT_EQ(integer(lease->scalar("SELECT count(*) FROM drv_pool")), 0);
    EXPECT_EQ(pg(lease).tx_state(), postgres::TxState::idle);
    admin({"SELECT pg_terminate_backend(" + std::to_string(pid) + ")"});
    const DatabaseError lost = database_error_of([&] { lease->execute("SELECT 1", {}); });
    EXPECT_EQ(lost.category(), DatabaseErrorCategory::connection_lost);
    EXPECT_FALSE(lost.connection_usable());
  }
  driver::Lease lease = store->lease();
  EXPECT_NE(pg(lease).server_pid(), pid);
  EXPECT_EQ(integer(lease->scalar("SELECT 1")), 1);
  EXPECT_EQ(store->pool_stats().open, 1u);
}

TEST_F(PostgresStore, ThePoolKeepsItsMinimumRenewsOldConnectionsAndChecksIdleOnes) {
  EXPECT_EQ(open("pg_min", {"pool_min=2"})->pool_stats().open, 2u);
  auto pid_of = [](PostgresBackend& store) { return pg(store.lease()).server_pid(); };
  // Too old when they come back: closed, and the next caller gets a new one.
  auto young = open("pg_young", {"pool_max=1", "max_lifetime_s=0"});
  EXPECT_NE(pid_of(*young), pid_of(*young));
  // Idle longer than idle_check_s: checked before it is handed out, replaced when dead,
  // and the caller never sees the dead one.
  auto checked = open("pg_checked", {"pool_max=1", "idle_check_s=0"});
  const int dead = pid_of(*checked);
  admin({"SELECT pg_terminate_backend(" + std::to_string(dead) + ")"});
  std::this_thread::sleep_for(50ms);
  driver::Lease lease = checked->lease();
  EXPECT_NE(pg(lease).server_pid(), dead);
  EXPECT_EQ(integer(lease->scalar("SELECT 1")), 1);
}

TEST_F(PostgresStore, AThousandCoroutinesOnOneThreadShareAPoolOfEight) {
  auto store = open("pg", {"pool_max=8", "acquire_timeout_ms=30000"});
  asio::io_context loop;
  std::atomic<int> done = 0;
  std::int64_t sum = 0;
  for (int i = 0; i < 1000; ++i)
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          driver::Lease lease = co_await store->alease();
          const std::string sql = "SELECT $1::int8 * 2";
          std::vector<Value> params{std::int64_t{i}};
          const driver::Rows rows = co_await lease->afetch(sql, std::move(params));
          sum += driver::integer_of(rows.rows.at(0).at(0), "double");
          ++done;
        },
        asio::detached);
  loop.run();
  EXPECT_EQ(done, 1000);
  EXPECT_EQ(sum, 999 * 1000);
  EXPECT_LE(store->pool_stats().open, 8u);
}

TEST_F(PostgresStore, ThreadsAndLoopsShareAPoolAndEachWaiterResumesOnItsOwnLoop) {
  auto store = open("pg", {"pool_max=3", "acquire_timeout_ms=30000"});
  std::atomic<int> done = 0;
  std::atomic<int> elsewhere = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      asio::io_context loop;
      for (int i = 0; i < 30; ++i)
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
              const auto thread = std::this_thread::get_id();
              driver::Lease lease = co_await store->alease();
              if (std::this_thread::get_id() != thread) ++elsewhere;
              const std::string sql = "SELECT 1";
              co_await lease->aexecute(sql);
              ++done;
            },
            asio::detached);
      loop.run();
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        driver::Lease lease = store->lease();
        lease->execute("SELECT 1", {});
        ++done;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 150);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_LE(store->pool_stats().open, 3u);
}

// ---- Cancellation and lost connections ----

TEST_F(PostgresStore, ACancelledStatementStopsOnTheServerAndLeavesItsConnectionUsable) {
  auto store = open("pg", {"pool_max=1"});
  driver::Lease lease = store->lease();
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  const auto start = Clock::now();
  asio::co_spawn(loop, lease->aexecute("SELECT pg_sleep(30)"),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, std::int64_t) { error = e; }));
  asio::steady_timer timer(loop, 200ms);
  timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::all); });
  loop.run();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The next statement waits for what is left of the cancelled one: not 30 s.
  EXPECT_EQ(integer(lease->scalar("SELECT 7")), 7);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(pg(lease).tx_state(), postgres::TxState::idle);
}

TEST_F(PostgresStore, AConnectionKilledInTheMiddleOfAResultIsLostNotAShortResult) {
  auto store = open("pg");
  const std::string slow =
      "SELECT g, repeat('x', 100), CASE WHEN g = 1000 THEN (SELECT g FROM pg_sleep(5)) END "
      "FROM generate_series(1, 2000) g";
  auto kill_soon = [this](int pid) {
    return std::thread([this, pid] {
      std::this_thread::sleep_for(300ms);
      admin({"SELECT pg_terminate_backend(" + std::to_string(pid) + ")"});
    });
  };
  {
    driver::Lease lease = store->lease();
    std::thread killer = kill_soon(pg(lease).server_pid());
    const DatabaseError e = database_error_of([&] { lease->fetch(slow); });
    killer.join();
    EXPECT_EQ(e.category(), DatabaseErrorCategory::connection_lost);
    EXPECT_FALSE(e.connection_usable());
  }
  driver::Lease lease = store->lease();
  std::thread killer = kill_soon(pg(lease).server_pid());
  std::size_t rows = 0;
  const DatabaseError e = database_error_of([&] {
    auto cursor = lease->query(slow);
    while (cursor->next()) ++rows;
  });
  killer.join();
  EXPECT_EQ(e.category(), DatabaseErrorCategory::connection_lost);
  EXPECT_LT(rows, 2000u);
}

TEST_F(PostgresStore, ACommitWhoseAnswerNeverArrivesHasAnUnknownOutcome) {
  admin({"DROP TABLE IF EXISTS drv_commit", "CREATE TABLE drv_commit (v int)",
         "CREATE OR REPLACE FUNCTION drv_slow() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN PERFORM pg_sleep(5); RETURN NULL; END $$",
         "CREATE CONSTRAINT TRIGGER drv_slow AFTER INSERT ON drv_commit "
         "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION drv_slow()"});
  driver::Lease lease = open("pg")->lease();
  lease->begin();
  lease->execute("INSERT INTO drv_commit VALUES (1)", {});
  const int pid = pg(lease).server_pid();
  std::thread killer([this, pid] {
    std::this_thread::sleep_for(300ms);
    admin({"SELECT pg_terminate_backend(" + std::to_string(pid) + ")"});
  });
  const DatabaseError e = database_error_of([&] { lease->commit(); });
  killer.join();
  EXPECT_EQ(e.category(), DatabaseErrorCategory::outcome_unknown) << e.what();
  EXPECT_FALSE(e.connection_usable());
}

// ---- Reads sharing a connection ----

TEST_F(PostgresStore, CoroutineReadsShareAConnectionAndACancelledOneLeavesItsNeighboursAlone) {
  const auto pool = postgres::Pool::open(postgres::read_settings(
      "pg_shared", backends::parse_database_url(store_url({"pool_max=1"}))));
  const auto shared = std::make_shared<postgres::Pipeline>(pool);
  asio::io_context loop;
  std::vector<std::optional<std::int64_t>> answers(5);
  std::vector<std::int64_t> pids(5);
  std::vector<std::exception_ptr> errors(5);
  // The first reader drives the socket when the signals come, the third waits.
  asio::cancellation_signal cancel_driver;
  asio::cancellation_signal cancel_waiter;
  for (int i = 0; i < 5; ++i) {
    auto read = [shared, i, &answers, &pids]() -> asio::awaitable<void> {
      std::string sql = "SELECT $1::int8 * 10, pg_backend_pid(), pg_sleep(0.2)";
      std::vector<Value> params{std::int64_t{i}};
      auto run = shared->run(std::move(sql), std::move(params));
      const postgres::Result result = co_await std::move(run);
      const driver::Rows rows = postgres::rows_of(result.get());
      answers[static_cast<std::size_t>(i)] = driver::integer_of(rows.rows.at(0).at(0), "answer");
      pids[static_cast<std::size_t>(i)] = driver::integer_of(rows.rows.at(0).at(1), "pid");
    };
    auto done = [&errors, i](std::exception_ptr e) { errors[static_cast<std::size_t>(i)] = e; };
    if (i == 0)
      asio::co_spawn(loop, std::move(read),
                     asio::bind_cancellation_slot(cancel_driver.slot(), done));
    else if (i == 2)
      asio::co_spawn(loop, std::move(read),
                     asio::bind_cancellation_slot(cancel_waiter.slot(), done));
    else
      asio::co_spawn(loop, std::move(read), done);
  }
  asio::steady_timer timer(loop, 100ms);
  timer.async_wait([&](boost::system::error_code) {
    cancel_driver.emit(asio::cancellation_type::all);
    cancel_waiter.emit(asio::cancellation_type::all);
  });
  loop.run();
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(errors[i]) << i;
    EXPECT_FALSE(answers[i]) << i;
    try {
      std::rethrow_exception(errors[i]);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
  for (std::size_t i : {1u, 3u, 4u}) {
    EXPECT_FALSE(errors[i]) << i;
    EXPECT_EQ(answers[i], static_cast<std::int64_t>(i * 10)) << i;
    EXPECT_EQ(pids[i], pids[1]) << "one connection for all";
  }
  EXPECT_EQ(shared->readers(), 0u);
  // The connection went back to the pool, and serves on.
  driver::Lease lease = pool->acquire();
  EXPECT_EQ(pg(lease).server_pid(), pids[1]);
  EXPECT_EQ(integer(lease->scalar("SELECT 5")), 5);
}

}  // namespace
