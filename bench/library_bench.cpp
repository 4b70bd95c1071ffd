// The library's hot paths on a generated database of 10,000 recordings with meeting-length
// transcripts, each next to its floor: the same work done through the sqlite3 library directly on
// one connection (writes on a copy of the database without triggers, mirroring the text tables by
// rowid by hand; reads on the same file). Prints ours, the floor, the ratio and the goal.
// Usage: [BENCH_CPU=1] bench_library [folder [writes|append|search|lists|startup,...]] (default: a temp
// folder, removed at the end; every section). BENCH_CPU=1 times the process's CPU (all its threads)
// instead of the wall clock, which steadies the figures on a loaded machine. The program's
// allocator settings are used unless BENCH_MALLOC=glibc asks for glibc's own (to show their
// effect, run both in turn).
// How each side is timed: the runs of ours and the floor alternate. The lists' and the searches'
// ratios are the medians of each run of ours over the floor's run beside it (a slow spell of the
// machine falls on both), over 41 runs for a list. An appended line is timed on the runtime
// worker it arrives on in the program, the floor on the thread that runs it, so that neither
// counts the benchmark's hand-off to the runtime and back (about 0.1 ms on this machine, a third of
// a line's figure). A search, like a command, goes through a hand-off to a database thread and
// back on both sides, and a summary list's floor runs on a runtime worker as the command does
// (the floor on the calling thread is printed beside it: the hand-off's wait alone moves that
// ratio between about 1.5x and 2.7x from one run of the benchmark to the next).
#include "commands/db/db_commands.h"
#include "db/database.h"
#include "dispatch/dispatch.h"
#include "lib/allocator.h"
#include "median.h"
#include "null_shell.h"
#include "recorder/recovery.h"
#include "runtime/runtime.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecordings = 10000;
constexpr int kRuns = 15;

// BENCH_RUNS=n times each figure n times (the search's rounds likewise), for a steadier median or a
// profile; `usual` otherwise.
int runs_told(int usual) {
  const char* told = std::getenv("BENCH_RUNS");
  return told ? std::max(1, std::atoi(told)) : usual;
}

// A vocabulary of a few thousand made-up words, drawn with a Zipf-like skew, as speech is.
std::vector<std::string> vocabulary(std::mt19937& rng) {
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "be", "do", "fa", "gi", "ho", "ju",
                             "pe", "qu", "sa", "ti", "vo", "we", "xi", "yo", "ze", "an", "er", "on"};
  std::vector<std::string> words = {"the", "and", "we", "should", "next", "week", "budget", "meeting",
                                    "roadmap", "customer", "release", "design", "review", "team"};
  while (words.size() < 4000) {
    std::string w;
    for (int n = 2 + int(rng() % 3); n > 0; --n) w += syllables[rng() % std::size(syllables)];
    words.push_back(std::move(w));
  }
  return words;
}

struct Corpus {
  std::mt19937 rng{42};
  std::vector<std::string> words = vocabulary(rng);
  std::vector<double> weights = [this] {
    std::vector<double> w;
    for (size_t i = 0; i < words.size(); ++i) w.push_back(1.0 / double(i + 1));
    return w;
  }();
  std::discrete_distribution<size_t> pick{weights.begin(), weights.end()};

  // A transcript of a 10 to 60 minute meeting: about 130 words a minute in tagged lines.
  std::string transcript() {
    std::uniform_int_distribution<int> minutes(10, 60), len(6, 18);
    int n = minutes(rng) * 130;
    std::string out;
    out.reserve(size_t(n) * 7);
    while (n > 0) {
      out += (rng() & 1) ? "[Mic] " : "[System] ";
      for (int k = len(rng); k > 0 && n > 0; --k, --n) {
        out += words[pick(rng)];
        out += ' ';
      }
      out += '\n';
    }
    return out;
  }
};

db::Recording make_recording(Corpus& c, int i) {
  auto start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  db::Recording r;
  r.id = "recording_" + std::to_string(100000 + i);
  r.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(start + std::chrono::minutes(i * 53));
  r.visited_at = r.created_at;
  r.title = "Weekly " + c.words[6 + c.rng() % 8] + " sync";
  r.duration = 600 + i % 3000;
  r.transcript = c.transcript();
  // A word that only a handful of recordings hold.
  if (i % 2000 == 7) *r.transcript += "[Mic] the zebrafish dataset\n";
  r.notes = "# Notes\n- follow up on " + c.words[c.rng() % 40];
  r.is_favorite = i % 17 == 0;
  return r;
}

void exec(sqlite3* c, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(c, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

void generate(const fs::path& file) {
  sqlite3* c = nullptr;
  sqlite3_open(file.c_str(), &c);
  exec(c, "BEGIN");
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c,
                     "INSERT INTO recordings (id, created_at, visited_at, title, duration, transcript, notes, "
                     "is_favorite) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7)",
                     -1, &s, nullptr);
  Corpus corpus;
  for (int i = 0; i < kRecordings; ++i) {
    auto r = make_recording(corpus, i);
    std::string created = db::stored_time(r.created_at);
    sqlite3_bind_text(s, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, r.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, *r.duration);
    sqlite3_bind_text(s, 5, r.transcript->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 6, r.notes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 7, r.is_favorite);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  exec(c, "COMMIT");
  exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(c);
}

double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A start of timing: the wall clock and the process's CPU.
struct Stopwatch {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_now_ms();
  double ms() const {
    static const bool by_cpu = std::getenv("BENCH_CPU") != nullptr;
    return by_cpu ? cpu_now_ms() - cpu : std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
  }
};

double time_ms(const std::function<void()>& f) {
  Stopwatch t;
  f();
  return t.ms();
}

// The medians of ours and the floor, their runs alternated so that a change in the machine's load
// falls on both alike; each runs once unmeasured first.
std::pair<double, double> medians_ms(const std::function<void()>& ours, const std::function<void()>& floor,
                                     int runs = runs_told(kRuns)) {
  std::vector<double> a, b;
  ours();
  floor();
  for (int i = 0; i < runs; ++i) {
    a.push_back(time_ms(ours));
    b.push_back(time_ms(floor));
  }
  return {bench::median(a), bench::median(b)};
}

// The medians of ours, the floor and the ratio of each run of ours to the floor's run beside it,
// the runs alternated; each runs once unmeasured first. The paired ratio is steadier than the
// ratio of the medians on a loaded machine: a slow spell falls on both runs of a pair.
struct Paired {
  double ours, floor, ratio;
};
Paired paired_ms(const std::function<void()>& ours, const std::function<void()>& floor, int runs) {
  std::vector<double> a, b, ratios;
  ours();
  floor();
  for (int i = 0; i < runs; ++i) {
    a.push_back(time_ms(ours));
    b.push_back(time_ms(floor));
    ratios.push_back(a.back() / b.back());
  }
  return {bench::median(a), bench::median(b), bench::median(ratios)};
}

// One prepared statement of the floor, bound and stepped to the end; counts the rows and copies
// every column out as text. `kept` receives the copies when given (a list handed to its caller
// holds all its rows at once); otherwise each row's copies are dropped before the next.
// With `keep_prepared` each text is prepared once and its statement kept for the next call, as a
// program that runs the same statements does.
struct Raw {
  sqlite3* c;
  bool keep_prepared = false;
  std::map<std::string, sqlite3_stmt*> prepared = {};
  ~Raw() { finalize(); }
  void finalize() {
    for (auto& [_, s] : prepared) sqlite3_finalize(s);
    prepared.clear();
  }
  std::size_t run(const char* sql, const std::vector<db::Param>& params,
                  std::vector<std::vector<std::string>>* kept = nullptr) {
    sqlite3_stmt* s = nullptr;
    if (auto it = prepared.find(sql); it != prepared.end()) s = it->second;
    if (!s && sqlite3_prepare_v2(c, sql, -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(c));
      std::exit(1);
    }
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
        cols.emplace_back(p ? p : "", size_t(sqlite3_column_bytes(s, i)));
      }
      if (kept) kept->push_back(std::move(cols));
      ++rows;
    }
    if (keep_prepared) {
      sqlite3_reset(s);
      prepared.emplace(sql, s);
    } else {
      sqlite3_finalize(s);
    }
    return rows;
  }
};

bool has_table(sqlite3* c, const char* name) {
  Raw r{c};
  return r.run("SELECT 1 FROM sqlite_master WHERE name = ?1", {std::string(name)}) > 0;
}

// The floor of a text change: the row by rowid, then its text rows by rowid, in one transaction.
struct Floor {
  Raw raw;
  bool trigram;
  void text_changed(std::int64_t rowid, const std::function<void()>& change) {
    exec(raw.c, "BEGIN");
    if (trigram)
      raw.run("INSERT INTO recordings_trigram(recordings_trigram, rowid, title, notes, transcript) "
              "SELECT 'delete', rowid, title, notes, transcript FROM recordings WHERE rowid = ?1", {rowid});
    change();
    raw.run("UPDATE recordings_fts SET (id, title, notes, transcript) = (SELECT id, title, notes, transcript FROM "
            "recordings WHERE rowid = ?1) WHERE rowid = ?1", {rowid});
    if (trigram)
      raw.run("INSERT INTO recordings_trigram(rowid, title, notes, transcript) "
              "SELECT rowid, title, notes, transcript FROM recordings WHERE rowid = ?1", {rowid});
    exec(raw.c, "COMMIT");
  }
  // The floor of an appended line: the row, and the trigrams of the text's new end (from two
  // characters before the old end), by rowid. The full-text copy waits for the end of the
  // recording, as ours does: nothing reads it meanwhile.
  void line_appended(std::int64_t rowid, const std::string& line) {
    // The old row's pages hold a prefix of the new one: no need to overwrite them with zeros.
    exec(raw.c, "PRAGMA secure_delete = FAST");
    exec(raw.c, "BEGIN");
    raw.run("UPDATE recordings SET transcript = transcript || char(10) || ?2 WHERE rowid = ?1", {rowid, line});
    if (trigram)
      raw.run("INSERT INTO recordings_trigram(rowid, transcript) SELECT rowid, "
              "substr(transcript, length(transcript) - length(?2) - 2) FROM recordings WHERE rowid = ?1", {rowid, line});
    exec(raw.c, "COMMIT");
    exec(raw.c, "PRAGMA secure_delete = ON");
  }
  // The floor of bringing the full-text copy of one row up to date.
  void text_copied(std::int64_t rowid) {
    raw.run("UPDATE recordings_fts SET (id, title, notes, transcript) = (SELECT id, title, notes, transcript FROM "
            "recordings WHERE rowid = ?1) WHERE rowid = ?1", {rowid});
  }
};

// The ratio is ours over the floor unless given.
void row(const char* name, double ours, double floor, const char* goal, double ratio = 0) {
  std::printf("%-44s %9.2f %9.2f %7.2fx   %s\n", name, ours, floor, ratio > 0 ? ratio : ours / floor, goal);
}

}  // namespace

int main(int argc, char** argv) {
  const char* malloc_choice = std::getenv("BENCH_MALLOC");
  const bool glibc_malloc = malloc_choice && std::string(malloc_choice) == "glibc";
  if (!glibc_malloc) ostrel::tune_allocator();
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ostrel-bench";
  // A folder given keeps the generated library for the next run (delete it after a schema change).
  const bool keep = argc > 1;
  const std::string only = argc > 2 ? argv[2] : "";
  // Sections may be named together, "append,lists".
  auto section = [&](const char* name) {
    return only.empty() || ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  fs::path file = dir / "recordings.db", ref_file = dir / "reference.db", kept = dir / "generated.db";
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(dir))
    if (!keep || e.path() != kept) fs::remove_all(e.path());

  auto rt = std::make_shared<runtime::Runtime>(runtime::kDefaultWorkers, 2);
  if (keep && fs::exists(kept)) fs::copy_file(kept, file);
  auto database = rt->block_on(db::Database::open(file));
  if (!keep || !fs::exists(kept)) {
    auto g0 = Clock::now();
    generate(file);
    std::printf("generated %d recordings (%.0f MB) in %.1f s\n", kRecordings, double(fs::file_size(file)) / 1e6,
                std::chrono::duration<double>(Clock::now() - g0).count());
    if (keep) fs::copy_file(file, kept);
  }

  sqlite3* main_raw = nullptr;
  sqlite3_open(file.c_str(), &main_raw);
  {
    std::string copy = "VACUUM INTO '" + ref_file.string() + "'";
    exec(main_raw, copy.c_str());
  }
  sqlite3* ref = nullptr;
  sqlite3_open(ref_file.c_str(), &ref);
  exec(ref, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  for (const char* t : {"recordings_bi", "recordings_ai", "recordings_ad", "recordings_au"}) {
    std::string drop = std::string("DROP TRIGGER IF EXISTS ") + t;
    exec(ref, drop.c_str());
  }
  Floor floor{{ref}, has_table(ref, "recordings_trigram")};
  Raw reader{main_raw};

  auto app = core::App::create({rt, std::make_shared<bench::NullShell>(), [dir] { return dir / "appdata"; }});
  app->manage(database);
  dispatch::Dispatcher d{app};
  d.install(commands::db::db_commands());
  auto command = [&](const char* name, core::json args) {
    std::promise<dispatch::Reply> p;
    d.dispatch({name, std::move(args), "main", [&p](dispatch::Reply r) { p.set_value(std::move(r)); }});
    auto r = p.get_future().get();
    if (!r.ok) {
      std::fprintf(stderr, "%s: %s\n", name, r.error.c_str());
      std::exit(1);
    }
    // The bytes the page receives (the transports take a text answer over as it is).
    if (!r.value_text.empty()) return std::move(r.value_text);
    return r.value.dump(-1, ' ', false, core::json::error_handler_t::replace);
  };
  auto block = [&](auto f) { return rt->block_on(std::move(f)); };

  std::printf("allocator: %s\n", glibc_malloc ? "glibc's defaults" : "the program's settings");
  std::printf("%-44s %9s %9s %8s   %s\n", "10,000 recordings", "ours ms", "floor ms", "ratio", "goal");

  // Writes. Every run touches another recording, as a library in use does. Ours and the floor walk
  // the same recordings in the same order, each in its own file: a text change costs in proportion
  // to the row's text, so both sides must change rows of the same size.
  auto walk = [] { return [n = 0]() mutable { return 100 + 397 * (n++ % 20); }; };
  auto next_id = walk(), next_floor_id = walk();
  auto id_of = [](int i) { return "recording_" + std::to_string(100000 + i); };
  double t_ours = 0, t_floor = 0;
  if (section("writes")) {
    // The favourite switch: the raw statement on the calling thread is its floor; the goal allows
    // twice that plus one hand-off to a runtime worker and back (an empty job, timed beside it).
    std::vector<double> ours_t, raw_t, hand_t;
    auto toggle = [&] {
      block([&, id = id_of(next_id())]() -> runtime::Awaitable<void> { co_await database->toggle_favorite(id); });
    };
    auto toggle_raw = [&] {
      floor.raw.run("UPDATE recordings\nSET is_favorite = NOT is_favorite\nWHERE id = ?1", {id_of(next_floor_id())});
    };
    auto hand_off = [&] { block([]() -> runtime::Awaitable<void> { co_return; }); };
    toggle();
    toggle_raw();
    hand_off();
    for (int i = 0; i < 5 * kRuns; ++i) {
      ours_t.push_back(time_ms(toggle));
      raw_t.push_back(time_ms(toggle_raw));
      hand_t.push_back(time_ms(hand_off));
    }
    double raw = bench::median(raw_t), hand = bench::median(hand_t);
    char goal[96];
    std::snprintf(goal, sizeof goal, "<= 2x + hand-off (%.3f ms = %.3f ms)", hand, 2 * raw + hand);
    row("toggle_favorite", bench::median(ours_t), raw, goal);

    Corpus corpus;
    auto sample = make_recording(corpus, 5);
    std::tie(t_ours, t_floor) = medians_ms(
        [&] {
          auto r = sample;
          r.id = id_of(next_id());
          r.visited_at = core::time::now();
          block([&, r]() -> runtime::Awaitable<void> { co_await database->update_recording(r); });
        },
        [&] {
          std::int64_t rowid = next_floor_id() + 1;
          auto now = db::stored_time(core::time::now());
          floor.text_changed(rowid, [&] {
            floor.raw.run("UPDATE recordings SET visited_at = ?2, title = ?3, transcript = ?4, notes = ?5 WHERE rowid = ?1",
                          {rowid, now, sample.title, *sample.transcript, sample.notes});
          });
        });
    row("update_recording (text changed)", t_ours, t_floor, "-");

    int fresh = kRecordings;
    std::tie(t_ours, t_floor) = medians_ms(
        [&] {
          auto r = sample;
          r.id = id_of(fresh++);
          block([&, r]() -> runtime::Awaitable<void> { co_await database->create_recording(r); });
        },
        [&] {
          auto id = id_of(fresh++);
          auto t = db::stored_time(sample.created_at);
          exec(floor.raw.c, "BEGIN");
          floor.raw.run("INSERT INTO recordings (id, created_at, visited_at, title, duration, transcript, notes, "
                        "is_favorite) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, 0)",
                        {id, t, sample.title, *sample.duration, *sample.transcript, sample.notes});
          auto rowid = sqlite3_last_insert_rowid(floor.raw.c);
          floor.raw.run("INSERT INTO recordings_fts(rowid, id, title, notes, transcript) SELECT rowid, id, title, notes, "
                        "transcript FROM recordings WHERE rowid = ?1", {std::int64_t(rowid)});
          if (floor.trigram)
            floor.raw.run("INSERT INTO recordings_trigram(rowid, title, notes, transcript) SELECT rowid, title, notes, "
                          "transcript FROM recordings WHERE rowid = ?1", {std::int64_t(rowid)});
          exec(floor.raw.c, "COMMIT");
        });
    row("create_recording (new id)", t_ours, t_floor, "<= 1.5x");
  }

  // A recording's lines: 200 appended to one row of a meeting-length transcript, as live
  // recognition does, ours and the floor alternated line by line (each on its own copy of the row).
  if (section("append")) {
    const int victim = 4321;
    const std::int64_t victim_rowid = victim + 1;
    auto id = id_of(victim);
    auto append = [&](const std::string& line) {
      block([&]() -> runtime::Awaitable<void> { co_await database->append_transcript_line(id, line); });
    };
    // A line arrives on a runtime worker (the recognised line's writer runs there), so ours is
    // timed there, as the floor is on the thread that runs it: neither counts the benchmark's own
    // hand-off to the runtime and back.
    auto append_timed = [&](const std::string& line) {
      return block([&]() -> runtime::Awaitable<double> {
        Stopwatch t;
        co_await database->append_transcript_line(id, line);
        co_return t.ms();
      });
    };
    auto line_of = [](int i) { return "[Mic] recognised line " + std::to_string(i) + " of the meeting"; };
    std::vector<double> a, b, ratios;
    for (int i = 0; i < 200; ++i) {
      auto line = line_of(i);
      a.push_back(append_timed(line));
      b.push_back(time_ms([&] { floor.line_appended(victim_rowid, line); }));
      ratios.push_back(a.back() / b.back());
    }
    auto mean = [](const std::vector<double>& v) {
      double t = 0;
      for (double x : v) t += x;
      return t / double(v.size());
    };
    row("append_transcript_line x200, median", bench::median(a), bench::median(b), "<= 2x", bench::median(ratios));
    row("append_transcript_line x200, mean", mean(a), mean(b), "-");
    row("append_transcript_line x200, longest", *std::max_element(a.begin(), a.end()),
        *std::max_element(b.begin(), b.end()), "<= 50 ms");

    // The log each line writes: 20 lines after a truncating checkpoint of each file (retried
    // while a checkpoint of the pool's still runs).
    auto truncate = [](sqlite3* c) {
      for (int i = 0; i < 200; ++i) {
        std::vector<std::vector<std::string>> result;
        Raw{c}.run("PRAGMA wal_checkpoint(TRUNCATE)", {}, &result);
        if (!result.empty() && result[0][0] == "0") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::printf("  (the log could not be truncated: the figure below is not per line)\n");
    };
    truncate(main_raw);
    truncate(ref);
    for (int i = 0; i < 20; ++i) {
      append(line_of(200 + i));
      floor.line_appended(victim_rowid, line_of(200 + i));
    }
    auto wal_kb = [](const fs::path& db_file) {
      std::error_code ec;
      auto n = fs::file_size(db_file.string() + "-wal", ec);
      return ec ? 0.0 : double(n) / 20.0 / 1024.0;
    };
    row("  write-ahead log per line (KB)", wal_kb(file), wal_kb(ref_file), "<= 50 KB");

    // A line's way to the disk: ours syncs the log once a second for every commit since (off the
    // line's own path); the floor is the same line committed with synchronous FULL, which syncs
    // inside each commit.
    {
      std::vector<double> ours_sync, full;
      auto sync_log = [&] {
        const int fd = ::open((file.string() + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::fdatasync(fd);
          ::close(fd);
        }
      };
      exec(ref, "PRAGMA synchronous = FULL");
      for (int i = 0; i < 20; ++i) {
        append(line_of(300 + i));
        ours_sync.push_back(time_ms(sync_log));
        full.push_back(time_ms([&] { floor.line_appended(victim_rowid, line_of(300 + i)); }));
      }
      exec(ref, "PRAGMA synchronous = NORMAL");
      row("  a line's log sync (floor: FULL commit)", bench::median(ours_sync), bench::median(full),
          "off the line's path, <= 1 per s");
    }

    // Once the transcript stops growing: its full-text copy brought up to date, once.
    double settle = time_ms([&] { block([&]() -> runtime::Awaitable<void> { co_await database->settle_transcripts(); }); });
    double settle_floor = time_ms([&] { floor.text_copied(victim_rowid); });
    row("  full-text copy once the lines stop", settle, settle_floor, "-");
    const char* each = "SELECT id || title || notes || transcript FROM %s WHERE rowid = ?1";
    char q1[128], q2[128];
    std::snprintf(q1, sizeof q1, each, "recordings_fts");
    std::snprintf(q2, sizeof q2, each, "recordings");
    std::vector<std::vector<std::string>> copy, row_text;
    reader.run(q1, {victim_rowid}, &copy);
    reader.run(q2, {victim_rowid}, &row_text);
    if (copy != row_text) std::printf("  FULL-TEXT COPY DIFFERS FROM THE ROW\n");
  }

  // Search: ours against the faster of the two plans, each run raw: the plain LIKE scan the
  // answers are defined by, and the same LIKE over the trigram index's candidates. Each plan does
  // the work an answer needs, with the hand-offs a command needs: a coroutine on a runtime worker
  // runs the statement on a blocking thread (never on the runtime's own few threads), which hands
  // back its rows, every column copied out and all rows held at once. Each plan has a
  // connection of its own, as ours keeps one warm: the scan of a rare word reads the whole table,
  // which would otherwise push the index's pages out of the other plan's cache.
  if (section("search")) {
    sqlite3* scan_raw = nullptr;
    sqlite3* index_raw = nullptr;
    sqlite3_open(file.c_str(), &scan_raw);
    sqlite3_open(file.c_str(), &index_raw);
    // A statement with a LIKE over a bound pattern is otherwise prepared again on every binding.
    for (sqlite3* c : {scan_raw, index_raw}) sqlite3_db_config(c, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    Raw scan_reader{scan_raw, true}, index_reader{index_raw, true};
    const char* scan = "SELECT * FROM recordings WHERE title LIKE ?1 OR notes LIKE ?1 OR transcript LIKE ?1 "
                       "ORDER BY created_at DESC LIMIT ?2";
    const char* indexed =
        "SELECT * FROM recordings WHERE +rowid IN (SELECT rowid FROM recordings_trigram WHERE recordings_trigram "
        "MATCH ?3) AND (title LIKE ?1 OR notes LIKE ?1 OR transcript LIKE ?1) ORDER BY created_at DESC LIMIT ?2";
    std::vector<const char*> queries = {"zebrafish", "roadmap review", "budget", "ka%lo", "ze"};
    // BENCH_QUERY=text times that query alone.
    if (const char* only_query = std::getenv("BENCH_QUERY")) queries = {only_query};
    // Unless told (BENCH_RUNS), a query gets as many rounds as fit in about a second (at least 18,
    // three rounds of every order; at most 300): on a loaded machine the median of a few runs of a
    // millisecond is mostly noise.
    for (const char* q : queries) {
      // The ids each answer holds, in order.
      std::vector<std::string> ours_ids, scan_ids, indexed_ids;
      auto ids_of = [](const std::vector<std::vector<std::string>>& rows) {
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(r.at(0));
        return ids;
      };
      auto terms = db::trigram_terms(q);
      std::vector<db::Param> params{"%" + std::string(q) + "%", std::int64_t(50)};
      std::vector<double> ours_t, scan_t, indexed_t;
      auto ours = [&] {
        auto found = block([&, q = std::string(q)]() -> runtime::Awaitable<std::vector<db::Recording>> {
          co_return co_await database->search_recordings(q, 50);
        });
        ours_ids.clear();
        for (const auto& r : found) ours_ids.push_back(r.id);
      };
      auto off_caller = [&](Raw& on, const char* sql, const std::vector<db::Param>& p) {
        return block([&]() -> runtime::Awaitable<std::vector<std::vector<std::string>>> {
          auto rows = rt->spawn_blocking([&] {
            std::vector<std::vector<std::string>> out;
            on.run(sql, p, &out);
            return out;
          });
          co_return co_await std::move(rows);
        });
      };
      auto by_scan = [&] { scan_ids = ids_of(off_caller(scan_reader, scan, params)); };
      auto by_index = [&] {
        auto p = params;
        p.push_back(*terms);
        indexed_ids = ids_of(off_caller(index_reader, indexed, p));
      };
      // Every thread of the database's pool warms its own heap on its first calls: the figures
      // are those of a program in use.
      for (int i = 0; i < 16; ++i) ours();
      double round_ms = 0;
      for (int i = 0; i < 3; ++i) round_ms = time_ms([&] {
        ours();
        by_scan();
        if (terms) by_index();
      });
      const int search_runs = runs_told(std::clamp(int(1000.0 / std::max(round_ms, 0.001)) / 6 * 6, 18, 300));
      // The rounds take the three in every order in turn, so that none always follows another's
      // traces in the caches (the scan of a rare word reads the whole file).
      const std::function<void()> sides[] = {[&] { ours_t.push_back(time_ms(ours)); },
                                             [&] { scan_t.push_back(time_ms(by_scan)); },
                                             [&] { if (terms) indexed_t.push_back(time_ms(by_index)); }};
      int order[] = {0, 1, 2};
      for (int i = 0; i < search_runs; ++i) {
        for (int side : order) sides[side]();
        std::next_permutation(std::begin(order), std::end(order));
      }
      double s_ms = bench::median(scan_t), i_ms = terms ? bench::median(indexed_t) : s_ms;
      // The ratio pairs each run of ours with the faster plan's run of the same round: a change in
      // the machine's load falls on both alike.
      const auto& faster = i_ms < s_ms ? indexed_t : scan_t;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < ours_t.size(); ++i) ratios.push_back(ours_t[i] / faster[i]);
      bool same = scan_ids == ours_ids && (!terms || indexed_ids == ours_ids);
      std::string name = "search \"" + std::string(q) + "\" (" + std::to_string(ours_ids.size()) + " rows)";
      char goal[96];
      std::snprintf(goal, sizeof goal, "<= 1.2x  (scan %.2f, index %s)%s", s_ms,
                    terms ? (std::to_string(i_ms).substr(0, 5)).c_str() : "-", same ? "" : "  ANSWERS DIFFER");
      row(name.c_str(), bench::median(ours_t), std::min(s_ms, i_ms), goal, bench::median(ratios));
    }
    scan_reader.finalize();
    index_reader.finalize();
    sqlite3_close(scan_raw);
    sqlite3_close(index_raw);
  }

  // Lists of 200: the layer and the command against the raw query (the same statement, all its
  // columns copied out; for the command plus writing the answer's bytes).
  // "summaries" runs the summaries alone.
  if (section("lists") || only == "summaries") {
    FILE* null = std::fopen("/dev/null", "wb");
    // A list's runs take a few milliseconds and its ratio to the floor's is that of two figures
    // of a few milliseconds each: more runs than the usual fifteen steady the median.
    const int list_runs = runs_told(41);
    if (only != "summaries") {
    const char* list = "SELECT * FROM recordings\nORDER BY created_at DESC\nLIMIT ?1 OFFSET ?2";
    std::vector<db::Param> list_params{std::int64_t(200), std::int64_t(0)};
    auto raw_list = [&] { reader.run(list, list_params); };
    auto raw_kept = [&] {
      std::vector<std::vector<std::string>> rows;
      reader.run(list, list_params, &rows);
    };
    for (int warm = 0; warm < 3; ++warm) raw_list();
    auto layer = paired_ms(
        [&] {
          block([&]() -> runtime::Awaitable<std::size_t> { co_return (co_await database->list_recordings(200, 0)).size(); });
        },
        raw_kept, list_runs);
    row("list_recordings 200, layer", layer.ours, layer.floor, "<= 1.2x", layer.ratio);
    std::string bytes = command("list_recordings", {{"limit", 200}, {"offset", 0}});
    auto listed = paired_ms([&] { bytes = command("list_recordings", {{"limit", 200}, {"offset", 0}}); },
                            [&] {
                              raw_list();
                              std::string out(bytes.size(), ' ');
                              std::fwrite(out.data(), 1, out.size(), null);
                            },
                            list_runs);
    row("list_recordings 200, command (floor + write)", listed.ours, listed.floor, "<= 2x", listed.ratio);
    std::printf("(answer %.1f MB)\n", double(bytes.size()) / 1e6);
    }

    // The summaries the dashboard's lists ask for, each against its summary columns' statement
    // (run raw, every column copied out) plus writing the answer's bytes.
    const std::string& columns = db::summary_select();
    struct Summary {
      const char* name;
      const char* command;
      core::json args;
      std::string sql;
      std::vector<db::Param> params;
    } summaries[] = {
        {"list_recordings 100, summary", "list_recordings", {{"limit", 100}, {"offset", 0}, {"summary", true}},
         columns + "\nORDER BY created_at DESC\nLIMIT ?1 OFFSET ?2", {std::int64_t(100), std::int64_t(0)}},
        {"get_favorite_recordings, summary", "get_favorite_recordings", {{"summary", true}},
         columns + "\nWHERE is_favorite = 1\nORDER BY visited_at DESC", {}},
        {"search \"budget\" 100, summary", "search_recordings", {{"query", "budget"}, {"limit", 100}, {"summary", true}},
         columns + "\nWHERE title LIKE ?1\nOR notes LIKE ?1\nOR transcript LIKE ?1\nORDER BY created_at DESC\nLIMIT ?2",
         {std::string("%budget%"), std::int64_t(100)}},
    };
    for (const auto& m : summaries) {
      std::string answer = command(m.command, m.args);
      for (int warm = 0; warm < 3; ++warm) reader.run(m.sql.c_str(), m.params);
      auto raw = [&] {
        std::vector<std::vector<std::string>> rows;
        reader.run(m.sql.c_str(), m.params, &rows);
        std::string out(answer.size(), ' ');
        std::fwrite(out.data(), 1, out.size(), null);
      };
      auto ask = [&] { answer = command(m.command, m.args); };
      // The floor as a command runs it, on a runtime worker: a command is handed to the runtime
      // and its answer back, and the wait for that hand-off is a third of a short list's time,
      // 0.05 to 0.2 ms by where the threads land; beside it, the floor on the calling thread.
      auto on_worker = paired_ms(ask, [&] { block([&]() -> runtime::Awaitable<void> { raw(); co_return; }); }, list_runs);
      auto here = paired_ms(ask, raw, list_runs);
      char goal[96];
      std::snprintf(goal, sizeof goal, "<= 2x  (%zu rows, %.0f KB; on the calling thread %.2f ms, %.2fx)",
                    core::json::parse(answer).size(), double(answer.size()) / 1e3, here.floor, here.ratio);
      row(m.name, on_worker.ours, on_worker.floor, goal, on_worker.ratio);
    }
    std::fclose(null);
  }

  // Every start lists the recording folders that have no row: 10,000 folders that all have one
  // (the usual start) against their floor, the folder's names read and the ids read in one
  // statement on a connection of its own.
  if (section("startup")) {
    const fs::path recordings = dir / "appdata" / "recordings";
    for (int i = 0; i < kRecordings; ++i) fs::create_directories(recordings / id_of(i));
    auto relist = [&] {
      auto listed = block([&]() -> runtime::Awaitable<std::vector<std::string>> {
        co_return co_await recorder::relist_recording_folders(app, database, true);
      });
      if (!listed.empty()) std::printf("  (%zu folders listed again)\n", listed.size());
    };
    auto names_and_ids = [&] {
      std::size_t names = 0;
      if (DIR* d = opendir(recordings.c_str())) {
        while (dirent* e = readdir(d)) names += e->d_name[0] != '.';
        closedir(d);
      }
      std::size_t ids = reader.run("SELECT id FROM recordings", {});
      if (names != kRecordings || ids < std::size_t(kRecordings)) std::printf("  (floor read %zu, %zu)\n", names, ids);
    };
    std::tie(t_ours, t_floor) = medians_ms(relist, names_and_ids);
    row("start: folders without a row (10,000 folders)", t_ours, t_floor, "<= 3x");

    // Every start reads each page of the recordings and their indexes once (a damaged one is found
    // before a statement meets it); its floor is reading the whole file from the page cache.
    auto check = [&] {
      auto findings = block([&]() -> runtime::Awaitable<std::vector<std::string>> {
        co_return co_await database->damaged_pages();
      });
      if (!findings.empty()) std::printf("  (damage found: %s)\n", findings.front().c_str());
    };
    auto read_file = [&] {
      std::vector<char> buf(1 << 20);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
    };
    std::tie(t_ours, t_floor) = medians_ms(check, read_file, 5);
    char goal[96];
    std::snprintf(goal, sizeof goal, "<= 3x  (file %.0f MB)", double(fs::file_size(file)) / 1e6);
    row("start: every page of the recordings read", t_ours, t_floor, goal);
  }

  sqlite3_close(ref);
  sqlite3_close(main_raw);
  database.reset();
  rt->stop();
  for (const auto& e : fs::directory_iterator(dir))
    if (!keep || e.path() != kept) fs::remove_all(e.path());
  return 0;
}
