/*
 * Tests the core helpers apart from the rest of the app: settings, timestamps, JSON reading,
 * folders, UTF-8, log text and the giving back of thread heaps. Helpers with many rules are driven
 * by tables that pair an input with its expected result, and the tests that write files do so in a
 * temporary folder of their own. Two groups change state of the whole process, the folder test its
 * environment and the heap tests glibc's malloc thresholds, so they must not run at the same time
 * as other tests in one process.
 */
#include "core/error.h"
#include "core/heap.h"
#include "core/json.h"
#include "core/json_duplicates.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/time.h"
#include "core/utf8.h"
#include "support/proc_status.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using core::json;

namespace {

// The stream is a temporary and closes at the end of the statement, so the text is in the file
// before the caller reads it. An existing file is overwritten.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

TEST(SettingsReaders, TypedRules) {
  // b, n and s are what the three readers must give for the same stored JSON. Nothing is converted
  // between types: "48000" in quotes is a string, so the number reader gives its default 30, as it
  // does for -5 and 12.5, while 0 is a real value and is kept.
  struct Case {
    const char* stored;
    bool b;
    std::uint64_t n;
    std::optional<std::string> s;
  };
  // Defaults used below: bool true, number 30.
  const Case cases[] = {
      {"true", true, 30, std::nullopt},  {"false", false, 30, std::nullopt}, {"\"true\"", true, 30, "true"},
      {"-5", true, 30, std::nullopt},    {"12.5", true, 30, std::nullopt},   {"0", true, 0, std::nullopt},
      {"48000", true, 48000, std::nullopt}, {"\"48000\"", true, 30, "48000"}, {"null", true, 30, std::nullopt},
      {"\"VERY_HIGH\"", true, 30, "VERY_HIGH"}, {"[1]", true, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = std::optional<json>(json::parse(c.stored));
    EXPECT_EQ(core::settings::read_bool(v, true), c.b) << c.stored;
    EXPECT_EQ(core::settings::read_u64(v, 30), c.n) << c.stored;
    EXPECT_EQ(core::settings::read_string(v), c.s) << c.stored;
  }
  EXPECT_EQ(core::settings::read_u64(std::nullopt, 30), 30u);
}

TEST(SettingsStore, SaveReplacesFileAndReopenReadsIt) {
  testsupport::TempDir dir;
  core::settings::Stores stores([&] { return dir.path(); });
  auto s = stores.open();
  EXPECT_EQ(s, stores.open());  // an open store is reused
  s->set("audio_sample_rate", 44100);
  s->save();
  // Loads the file past the open store, so it sees what save wrote and not what set left in
  // memory.
  auto again = core::settings::Store::load(dir.path() / "settings.json");
  EXPECT_EQ(again->get("audio_sample_rate"), json(44100));
  // settings.json must be the sole entry, so the save may leave no temporary file behind.
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "settings.json");
}

TEST(SettingsStore, EmptyFileIsEmptyStoreAndGarbageFails) {
  testsupport::TempDir dir;
  write(dir.path() / "settings.json", "");
  // An empty file is not valid JSON, yet it counts as a store without values.
  EXPECT_FALSE(core::settings::Store::load(dir.path() / "settings.json")->get("x"));
  write(dir.path() / "settings.json", "{not json");
  EXPECT_THROW(core::settings::Store::load(dir.path() / "settings.json"), core::Error);
  // Valid JSON is not enough: an array at the top level is refused.
  write(dir.path() / "settings.json", "[1,2]");
  EXPECT_THROW(core::settings::Store::load(dir.path() / "settings.json"), core::Error);
  core::settings::Stores stores([&] { return dir.path(); });
  EXPECT_THROW(stores.open(), core::Error);
  write(dir.path() / "settings.json", "{\"a\":1}");
  EXPECT_EQ(stores.open()->get("a"), json(1));  // a failed open is not remembered
}

TEST(Time, Rfc3339WriteAndRead) {
  using namespace std::chrono;
  core::time::Nanos base = sys_days(2026y / 12 / 15) + 3h + 4min + 5s;
  EXPECT_EQ(core::time::to_rfc3339(base), "2026-12-15T03:04:05+00:00");
  // The fraction has as few groups of three digits as the value needs: none for whole seconds,
  // .120 for 120 ms, .001500 for 1500 us and nine digits for 7 ns.
  EXPECT_EQ(core::time::to_rfc3339(base + 120ms, core::time::Offset::Z), "2026-12-15T03:04:05.120Z");
  EXPECT_EQ(core::time::to_rfc3339(base + 1500us), "2026-12-15T03:04:05.001500+00:00");
  EXPECT_EQ(core::time::to_rfc3339(base + 7ns), "2026-12-15T03:04:05.000000007+00:00");
  // Times are turned back to UTC: 05:04:05+02:00 is 03:04:05, and 22:34:05.5-0430 is 03:04:05.5
  // the next day. T may be lower case or a space and the offset's colon may be missing, but an
  // offset must be there, as Z or with four digits. Failure is an empty result, not an exception.
  struct {
    const char* text;
    std::optional<core::time::Nanos> want;
  } cases[] = {
      {"2026-12-15T03:04:05+00:00", base},
      {"2026-12-15 03:04:05Z", base},
      {"2026-12-15t03:04:05.5z", base + 500ms},
      {"2026-12-15T05:04:05+02:00", base},
      {"2026-12-14T22:04:05.000000007-05:00", base + 7ns},
      {"2026-12-15T03:04:05", std::nullopt},
      {"2026-13-15T03:04:05Z", std::nullopt},
      {"2026-12-15T05:04:05+0200", base},
      {"2026-12-15T03:04:05+0000", base},
      {"2026-12-14T22:34:05.5-0430", base + 500ms},
      {"2026-12-15T03:04:05+02", std::nullopt},
      {"2026-12-15T03:04:05+02:0", std::nullopt},
      {"2026-12-15T03:04:05+020", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(core::time::parse_rfc3339(c.text), c.want) << c.text;
  // For the page the offset +00:00 becomes Z and the fraction stays as written.
  EXPECT_EQ(core::time::rfc3339_for_page("2026-12-15T03:04:05.120+00:00"), "2026-12-15T03:04:05.120Z");
  EXPECT_EQ(core::time::format_utc(base, "%Y%m%d_%H%M%S"), "20261215_030405");
}

TEST(Json, StrictParseRejectsDuplicateKeysAtAnyDepth) {
  // The same name in an outer and an inner object is no repeat; keys clash within one object.
  EXPECT_EQ(core::parse_strict(R"({"a":1,"b":{"a":2}})")["b"]["a"], 2);
  EXPECT_THROW(core::parse_strict(R"({"a":1,"a":2})"), core::Error);
  EXPECT_THROW(core::parse_strict(R"([{"x":{"y":1,"y":1}}])"), core::Error);
  EXPECT_THROW(core::parse_strict("{"), core::Error);
  // z stays ahead of a, where an object with sorted keys would print a first.
  auto o = core::parse_strict_ordered(R"({"z":1,"a":2})");
  EXPECT_EQ(o.dump(), R"({"z":1,"a":2})");
}

// The checking readers keep linear time over a long array of objects (a chat history holds one
// object per message): 200,000 of them took minutes when every object's end walked the array.
TEST(Json, CheckedReadersTakeLinearTimeOverManyObjects) {
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) text += std::string(i ? "," : "") + R"({"role":"user","content":"m)" + std::to_string(i) + "\"}";
  text += "]";
  core::KeyPath dup;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core::parse_strict(text).size(), 200000u);
  EXPECT_EQ(core::parse_limited(text, 8).size(), 200000u);
  // This third pass also asks for the path of a repeated key; with none in the text, dup must stay
  // empty.
  EXPECT_EQ(core::parse_limited(text + " ", 8, &dup).back()["content"], "m199999");
  EXPECT_TRUE(dup.empty());
  // The limit covers all three passes. Ten seconds is generous for linear work, yet far below the
  // minutes of a reader that walks the array again for each object.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Json, LimitedParseNamesTheFirstRepeatedKeyAndKeepsTheLast) {
  core::KeyPath dup;
  auto v = core::parse_limited(R"({"a":[{"b":{"c":1,"c":2}}],"a2":{"x":1,"x":3}})", 8, &dup);
  // The path lists keys only, so the array index between a and b is left out. The later repeat of
  // x under a2 does not replace it.
  EXPECT_EQ(dup, (core::KeyPath{"a", "b", "c"}));
  // Unlike parse_strict, this reader accepts repeats, and the later value wins.
  EXPECT_EQ(v["a"][0]["b"]["c"], 2);
  EXPECT_EQ(v["a2"]["x"], 3);
  // One object and three arrays make four levels, one more than the limit of 3.
  EXPECT_THROW(core::parse_limited(R"({"a":[[[1]]]})", 3, &dup), core::TooDeep);
  EXPECT_THROW(core::parse_limited(R"({"a":1,})", 8, &dup), core::Error);
}

TEST(Paths, EnvironmentFolders) {
  testsupport::TempDir dir;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  unsetenv("APPDATA");
  EXPECT_EQ(core::paths::app_data_dir(), dir.path() / "com.ostrel.recorder");
  EXPECT_EQ(core::paths::database_dir(), dir.path() / "ostrel-recorder");
  // When set, APPDATA is the database folder itself, with no subfolder added, and wins over
  // XDG_DATA_HOME.
  setenv("APPDATA", "/elsewhere", 1);
  EXPECT_EQ(core::paths::database_dir(), fs::path("/elsewhere"));
  setenv("APPDATA", "", 1);  // the working directory
  // Set but empty differs from unset: the folder is an empty path, so the file's path is relative.
  EXPECT_EQ(core::paths::database_dir() / "recordings.db", fs::path("recordings.db"));
  unsetenv("APPDATA");
  // A relative XDG_DATA_HOME is ignored and the folder under HOME is used.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(core::paths::data_home(), fs::path("/home/u/.local/share"));
  unsetenv("XDG_DATA_HOME");
}

TEST(Paths, AtomicWriteReplacesWholeAndCreatesFolders) {
  testsupport::TempDir dir;
  auto target = dir.path() / "a" / "b" / "notes.md";
  core::paths::write_file_atomic(target, "first");
  core::paths::write_file_atomic(target, "second");
  std::ifstream in(target);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "second");
  // One entry in the folder: the second write replaced the file and left no temporary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace

namespace {

TEST(Utf8, ValidityAndLossyRepair) {
  // In these rows each byte of a bad sequence becomes one U+FFFD, written EF BF BD: a surrogate's
  // three bytes give three, the two bytes of a cut-short character give two. Valid text comes back
  // unchanged.
  struct {
    // The literals are split after \x9F because the e that follows would otherwise be read as part
    // of the hex escape.
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"stra\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xA4", true, "stra\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"ok\xE2\x82", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},           // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::utf8::is_valid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(core::utf8::to_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace

// A value from outside reaches one log line only: no line break, terminal control or early quote.
TEST(Log, OptionalTextDebugFormEscapesTheValue) {
  // Quotes and backslashes in the value are escaped, so the closing quote printed is the real one;
  // a line break comes out as \n and the escape character as \x1b. A missing value and an empty
  // one stay apart as None and Some("").
  struct Case {
    std::optional<std::string> value;
    std::string printed;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {std::string("alsa_input.usb"), "Some(\"alsa_input.usb\")"},
      {std::string(), "Some(\"\")"},
      {std::string("a\"), forged=Some(\"b"), "Some(\"a\\\"), forged=Some(\\\"b\")"},
      {std::string("line\nnext\x1b[2J\\"), "Some(\"line\\nnext\\x1b[2J\\\\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::some_or_none(c.value), c.printed);
}

// A thread's heap keeps what the thread freed at its top, below the program's trim threshold, after
// the thread has ended (glibc hands the heap to the next thread); a thread that gives its heap back
// on the way out leaves none of it resident.
TEST(Heap, AThreadGivesItsHeapsFreeTopBackOnExit) {
  mallopt(M_MMAP_THRESHOLD, core::heap::kThreshold);
  mallopt(M_TRIM_THRESHOLD, core::heap::kThreshold);
  // 16 MiB in 4 KiB blocks, freed last first so that they end up as the heap's free top.
  auto churn = [] {
    std::vector<char*> blocks;
    for (int i = 0; i < 4096; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(4096)));
      // Memory counts as resident only once it has been written to.
      std::memset(blocks.back(), 1, 4096);
    }
    while (!blocks.empty()) {
      std::free(blocks.back());
      blocks.pop_back();
    }
  };
  const auto anon = [] { return testsupport::proc_status_kib("RssAnon"); };
  const long before = anon();
  std::thread(churn).join();
  // Measured after the join, so what remains was left by a thread that has ended.
  const long kept = anon() - before;
  std::thread([&] {
    // Declared before churn runs, so its destructor acts after churn has freed its blocks, as the
    // thread's function ends.
    const core::heap::GiveBackThreadHeapOnExit give_back;
    churn();
  }).join();
  // Compared with the same starting point, so the first thread's leftover counts as well.
  const long left = anon() - before;
  // The unit is KiB: more than 12 of the 16 MiB must stay without the give-back, and less than 1
  // MiB with it.
  EXPECT_GT(kept, 12 << 10) << "the heap did not keep its free top";
  EXPECT_LT(left, 1 << 10) << left << " KiB still resident";
  mallopt(M_TRIM_THRESHOLD, core::heap::kGlibcTrimThreshold);  // glibc's own again
}

// A top smaller than glibc's own trim threshold goes back too, also when the give-back's own block
// comes from a free block inside the heap rather than from its top.
TEST(Heap, ASmallFreeTopGoesBackBehindAFreeBlockInside) {
  mallopt(M_MMAP_THRESHOLD, core::heap::kThreshold);
  mallopt(M_TRIM_THRESHOLD, core::heap::kThreshold);
  const auto anon = [] { return testsupport::proc_status_kib("RssAnon"); };
  long kept = 0, given = 0;
  std::thread([&] {
    core::heap::give_back_this_threads_heap();  // the thread's heap is made
    // Taken once the heap exists, so the cost of making it is not counted.
    const long before = anon();
    // The small live block is meant to sit between the other two: without it the freed inner block
    // would merge with the top, and no free block would be left inside the heap.
    auto* inside = static_cast<char*>(std::malloc(96 << 10));
    auto* live = static_cast<char*>(std::malloc(64));
    auto* top = static_cast<char*>(std::malloc(100 << 10));
    std::memset(inside, 1, 96 << 10);
    std::memset(live, 1, 64);
    std::memset(top, 1, 100 << 10);
    std::free(inside);
    std::free(top);
    // About 96 + 100 = 196 KiB should be resident now; the check below asks for 190.
    kept = anon() - before;
    core::heap::give_back_this_threads_heap();
    // What was resident before the call less what still is. The live block is freed after this,
    // since freeing it earlier would join the inner block to the top.
    given = kept - (anon() - before);
    std::free(live);
  }).join();
  // The checks wait until the thread has ended, so their own memory stays out of the measurements.
  EXPECT_GE(kept, 190) << "the blocks were not resident";
  EXPECT_GE(given, 96) << "of " << kept << " KiB resident the give-back returned " << given << " KiB";
  mallopt(M_TRIM_THRESHOLD, core::heap::kGlibcTrimThreshold);
}
