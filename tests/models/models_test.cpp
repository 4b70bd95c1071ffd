/*
 * Tests the catalogue of downloadable models and the manager that keeps model files and the active
 * choice in a folder below the app data. Each manager test gets its own TestApp and writes files
 * straight into the folder, so later expectations build on earlier steps. The file also defines
 * `readdir` itself, which forwards to the C library unless one of two globals asks for a failure.
 * Those globals act on the whole program, so they are set just around the call under test and
 * reset right after it.
 */
#include "models/models.h"

#include "core/error.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Failures of the directory read, injected at the C library call: while `unreadable` is set, the
// entry of that name reads as an I/O error; with `all_unreadable` every read fails.
std::atomic<const char*> unreadable{nullptr};
std::atomic<bool> all_unreadable{false};

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  using Fn = dirent* (*)(DIR*);
  // RTLD_NEXT finds the definition behind this one; calling `readdir` by name would recurse.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
  if (all_unreadable) {
    // A null result alone means the end of the directory; errno is what marks it as an error.
    errno = EIO;
    return nullptr;
  }
  // The entry is consumed before the failure is reported, so the next call goes on with the one
  // after it. The `all_unreadable` branch never advances, so a caller that simply retries would
  // loop forever.
  dirent* e = real(dir);
  const char* bad = unreadable;
  if (e && bad && std::strcmp(e->d_name, bad) == 0) {
    errno = EIO;
    return nullptr;
  }
  return e;
}

TEST(Models, CatalogueHasSevenEntriesInOrderWithTheirAddresses) {
  auto all = models::WhisperModel::available_models("http://127.0.0.1:9");
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> names;
  for (auto& m : all) names.push_back(m.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"ggml-distil-small.en.bin", "ggml-medium-32-2.en.bin",
                                             "ggml-distil-large-v3.bin", "ggml-tiny.en.bin", "ggml-base.en.bin",
                                             "ggml-small.en.bin", "ggml-medium.en.bin"}));
  EXPECT_EQ(all[1].url, "http://127.0.0.1:9/distil-whisper/distil-medium.en/resolve/main/ggml-medium-32-2.en.bin");
  EXPECT_EQ(all[2].url, "http://127.0.0.1:9/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin");
  EXPECT_EQ(all[4].url, "http://127.0.0.1:9/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin");
  EXPECT_TRUE(models::WhisperModel::available_models()[0].url.starts_with("https://"));
  // Compared as text, so the order of the keys counts as well as their values.
  core::ojson j = all[0];
  EXPECT_EQ(j.dump(),
            R"j({"name":"Distil Small (English)","file_name":"ggml-distil-small.en.bin","url":"http://127.0.0.1:9/distil-whisper/distil-small.en/resolve/main/ggml-distil-small.en.bin","size_mb":336,"description":"2x faster than Small, great accuracy (RECOMMENDED)"})j");
}

TEST(Models, FreshFolderActiveModelAndInstalledList) {
  testsupport::TestApp t;
  auto mm = models::ModelManager::create(t.app);
  EXPECT_EQ(mm.models_dir(), t.app_data() / "models");
  EXPECT_TRUE(fs::is_directory(mm.models_dir()));
  EXPECT_TRUE(mm.list_installed_models().empty());
  EXPECT_FALSE(mm.get_active_model());

  std::ofstream(mm.models_dir() / "active_model.txt") << "  ggml-base.en.bin\n";
  EXPECT_EQ(mm.get_active_model(), "ggml-base.en.bin");
  // A file with nothing but white space counts as no active model.
  std::ofstream(mm.models_dir() / "active_model.txt") << " \n\t";
  EXPECT_FALSE(mm.get_active_model());
  mm.set_active_model("ggml-tiny.en.bin");
  std::ifstream in(mm.models_dir() / "active_model.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ggml-tiny.en.bin");
  mm.set_active_model(std::nullopt);
  EXPECT_FALSE(fs::exists(mm.models_dir() / "active_model.txt"));
  mm.set_active_model(std::nullopt);  // nothing to remove: still fine

  // Only a name ending in exactly ".bin" is listed: "model.BIN" fails on case and "bin" lacks the
  // dot.
  for (const char* f : {"a.bin", ".bin", "model.BIN", "notes.txt", "bin"}) std::ofstream(mm.models_dir() / f) << "x";
  // Listed too, since only the name decides, not whether it is a regular file.
  fs::create_directory(mm.models_dir() / "folder.bin");
  // Not valid UTF-8, so it is left out of the list.
  std::ofstream(mm.models_dir() / "bad\xff.bin") << "x";
  auto list = mm.list_installed_models();
  // Directory order is not fixed, so the list is sorted before comparing.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{".bin", "a.bin", "folder.bin"}));
  EXPECT_EQ(mm.list_installed_models(), mm.list_installed_models());

  // An entry that cannot be read is skipped, and the entries after it are still listed: the first
  // ".bin" entry in directory order fails, so every other one comes after it.
  std::string first;
  for (auto& e : fs::directory_iterator(mm.models_dir()))
    if (e.path().filename().native().ends_with(".bin") && first.empty()) first = e.path().filename().native();
  // Points into `first`, which must not change until the pointer is reset.
  unreadable = first.c_str();
  list = mm.list_installed_models();
  unreadable = nullptr;
  std::sort(list.begin(), list.end());
  std::vector<std::string> expected{".bin", "a.bin", "folder.bin"};
  // If the first entry happens to be the one with the invalid name, nothing is erased and all
  // three remain expected.
  std::erase(expected, first);
  EXPECT_EQ(list, expected) << first << " unreadable";
  // A folder whose every read fails lists nothing and does not hang.
  all_unreadable = true;
  list = mm.list_installed_models();
  all_unreadable = false;
  EXPECT_TRUE(list.empty());

  EXPECT_TRUE(mm.is_model_installed("a.bin"));
  EXPECT_TRUE(mm.is_model_installed("folder.bin"));
  EXPECT_FALSE(mm.is_model_installed("missing.bin"));
  // These name something that exists, such as the folder itself or a.bin by a detour, so existence
  // alone is not enough: the argument must be a plain file name.
  for (const char* bad : {"", ".", "..", "/", "../models/a.bin"}) EXPECT_FALSE(mm.is_model_installed(bad)) << bad;
}

TEST(Models, ConvertedModelCacheFolders) {
  testsupport::TestApp t;
  auto mm = models::ModelManager::create(t.app);
  auto hub = mm.models_dir() / "ct2" / "hf" / "hub";
  EXPECT_EQ(mm.ct2_model_dir_for("Systran/faster-whisper-small"), hub / "models--Systran--faster-whisper-small");
  // Only a name with exactly one slash gets its own folder, the slash turned into "--"; none or
  // two fall back to the hub folder.
  EXPECT_EQ(mm.ct2_model_dir_for("plain"), hub);
  EXPECT_EQ(mm.ct2_model_dir_for("a/b/c"), hub);
}

TEST(Models, UnresolvableAppDataFails) {
  auto rt = std::make_shared<runtime::Runtime>(1, 1);
  auto app = core::App::create({rt, std::make_shared<testsupport::FakeShell>(),
                                [] () -> fs::path { throw core::Error("no home folder"); }});
  // Creating the app succeeds, as the folder function is not fatal there; its error comes out of
  // the manager's `create`.
  EXPECT_THROW(models::ModelManager::create(app), core::Error);
}
