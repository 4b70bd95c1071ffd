// Times the library's three heavy queries on a generated database of 10,000 recordings and the
// same statements run through the sqlite3 library directly (one connection, no pool), so the
// overhead of our layer shows as a ratio. Usage: bench_library [folder] (default: a temp folder).
#include "db/database.h"
#include "runtime/runtime.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecordings = 10000;
constexpr int kRuns = 9;

const char* kWords[] = {"budget", "meeting", "roadmap", "customer", "release", "design", "review", "deadline",
                        "team",   "metrics", "launch",  "sprint",   "feature", "bug",    "deploy", "quarter",
                        "sales",  "hiring",  "plan",    "update",   "the",     "and",    "we",     "should",
                        "next",   "week",    "think",   "about",    "that",    "yes",    "okay",   "right"};

// A transcript of a 10 to 60 minute meeting: about 130 words a minute in tagged lines.
std::string transcript(std::mt19937& rng) {
  std::uniform_int_distribution<int> minutes(10, 60), word(0, int(std::size(kWords)) - 1), len(6, 18);
  int words = minutes(rng) * 130;
  std::string out;
  out.reserve(size_t(words) * 7);
  while (words > 0) {
    out += (rng() & 1) ? "[Mic] " : "[System] ";
    for (int n = len(rng); n > 0 && words > 0; --n, --words) {
      out += kWords[word(rng)];
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

void generate(const fs::path& file) {
  sqlite3* c = nullptr;
  sqlite3_open(file.c_str(), &c);
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c,
                     "INSERT INTO recordings (id, created_at, visited_at, title, duration, transcript, notes, "
                     "is_favorite) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7)",
                     -1, &s, nullptr);
  std::mt19937 rng(42);
  auto start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  for (int i = 0; i < kRecordings; ++i) {
    auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(start + std::chrono::minutes(i * 53));
    std::string id = "recording_" + std::to_string(100000 + i);
    std::string created = db::stored_time(t);
    std::string title = std::string("Weekly ") + kWords[rng() % 20] + " sync";
    std::string text = transcript(rng);
    std::string notes = "# Notes\n- follow up on " + std::string(kWords[rng() % 20]);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, 600 + i % 3000);
    sqlite3_bind_text(s, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 6, notes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 7, i % 17 == 0);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(c);
}

double median_ms(const std::function<std::size_t()>& f, std::size_t* rows) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    *rows = f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The plain-library baseline: prepare, bind, step and copy every column out as the layer does.
std::size_t raw_query(sqlite3* c, const char* sql, const std::vector<db::Param>& params) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c, sql, -1, &s, nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto v = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(s, int(i + 1), *v);
    if (auto v = std::get_if<std::string>(&params[i]))
      sqlite3_bind_text(s, int(i + 1), v->c_str(), int(v->size()), SQLITE_TRANSIENT);
  }
  std::size_t rows = 0;
  std::vector<std::string> cols;
  while (sqlite3_step(s) == SQLITE_ROW) {
    cols.clear();
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      cols.emplace_back(p ? p : "");
    }
    ++rows;
  }
  sqlite3_finalize(s);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "recordings.db";

  runtime::Runtime rt(4, 2);
  auto database = rt.block_on(db::Database::open(file));
  auto g0 = Clock::now();
  generate(file);
  std::printf("generated %d recordings (%.0f MB) in %.1f s\n", kRecordings,
              double(fs::file_size(file)) / 1e6,
              std::chrono::duration<double>(Clock::now() - g0).count());

  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);

  struct Bench {
    const char* name;
    std::function<std::size_t()> ours;
    const char* sql;
    std::vector<db::Param> params;
  };
  const std::string start = "2024-03-01T00:00:00Z", end = "2024-03-31T23:59:59Z";
  std::vector<Bench> benches = {
      {"list_recordings (limit 200)",
       [&] {
         return rt.block_on([&]() -> runtime::Awaitable<std::size_t> {
           co_return (co_await database->list_recordings(200, 0)).size();
         });
       },
       "SELECT * FROM recordings ORDER BY created_at DESC LIMIT ?1 OFFSET ?2", {std::int64_t(200), std::int64_t(0)}},
      {"search_recordings (\"roadmap review\", limit 50)",
       [&] {
         return rt.block_on([&]() -> runtime::Awaitable<std::size_t> {
           std::string q = "roadmap review";
           co_return (co_await database->search_recordings(std::move(q), 50)).size();
         });
       },
       "SELECT * FROM recordings WHERE title LIKE ?1 OR notes LIKE ?1 OR transcript LIKE ?1 ORDER BY created_at "
       "DESC LIMIT ?2",
       {std::string("%roadmap review%"), std::int64_t(50)}},
      {"list_recordings_by_date_range (one month, limit 200)",
       [&] {
         return rt.block_on([&]() -> runtime::Awaitable<std::size_t> {
           std::string s = start, e = end;
           co_return (co_await database->list_recordings_by_date_range(std::move(s), std::move(e), 200)).size();
         });
       },
       "SELECT * FROM recordings WHERE created_at >= ?1 AND created_at <= ?2 ORDER BY created_at DESC LIMIT ?3",
       {std::string("2024-03-01T00:00:00+00:00"), std::string("2024-03-31T23:59:59+00:00"), std::int64_t(200)}},
  };
  std::printf("%-52s %10s %10s %7s %6s\n", "query", "ours ms", "sqlite3 ms", "ratio", "rows");
  for (auto& b : benches) {
    std::size_t rows = 0, raw_rows = 0;
    double ours = median_ms(b.ours, &rows);
    double base = median_ms([&] { return raw_query(raw, b.sql, b.params); }, &raw_rows);
    std::printf("%-52s %10.2f %10.2f %7.2f %6zu%s\n", b.name, ours, base, ours / base, rows,
                rows == raw_rows ? "" : " (row counts differ!)");
  }
  sqlite3_close(raw);
  database.reset();
  fs::remove_all(dir);
  return 0;
}
