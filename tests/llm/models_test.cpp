/*
 * Checks the model catalogue, the choice of a model file, the installed list and deletion. Some
 * checks go through named commands on a Fixture, others call LLMModel and LLMModelManager
 * directly; both work on the same model folder, so a file written by one path is seen by the
 * other. The deletion test also uses the selection held by the inference code, which the status
 * command reports.
 */
#include "fixture.h"
#include "llm/models.h"

#include <gtest/gtest.h>

using namespace llm_test;
using llm::models::LLMModel;
using llm::models::LLMModelManager;

TEST(LlmModels, CatalogueAsThePageSeesItAndTheFolderIsCreated) {
  Fixture f;
  // The folder has to be absent here, or the directory check after the call would not show that
  // listing creates it.
  ASSERT_FALSE(fs::exists(f.t.app_data() / "models"));
  auto r = f.call("get_available_llm_models");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::is_directory(f.llm_dir()));
  ASSERT_EQ(r.value.size(), 5u);
  EXPECT_EQ(r.value[0].dump(),
            R"j({"name":"Llama 3.2 3B (Recommended)","file_name":"Llama-3.2-3B-Instruct-Q4_K_M.gguf","size_mb":2020,)j"
            R"j("parameters":"3B","description":"Best quality/speed balance (~2GB)","installed":false})j");
  std::vector<std::string> names;
  for (auto& m : r.value) names.push_back(m["file_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Llama-3.2-1B-Instruct-Q8_0.gguf",
                                             "Llama-3.2-3B-Instruct-Q8_0.gguf", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
                                             "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf"}));

  // The installed flag is worked out anew on each call, so the catalogue is fetched again; entry 3
  // is this file in the order checked above.
  f.install_model("Mistral-7B-Instruct-v0.3-Q4_K_M.gguf");
  r = f.call("get_available_llm_models");
  EXPECT_EQ(r.value[3]["installed"], true);
  EXPECT_EQ(r.value[0]["installed"], false);

  // The argument replaces the scheme and host, and the repository path and file name follow it.
  // Without an argument the address starts with https.
  auto all = LLMModel::available_models("http://host");
  EXPECT_EQ(all[2].url, "http://host/bartowski/Llama-3.2-3B-Instruct-GGUF/resolve/main/Llama-3.2-3B-Instruct-Q8_0.gguf");
  EXPECT_EQ(all[4].url,
            "http://host/TheBloke/TinyLlama-1.1B-Chat-v1.0-GGUF/resolve/main/tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf");
  EXPECT_EQ(all[3].context_length, 32768u);
  EXPECT_TRUE(LLMModel::available_models()[0].url.starts_with("https://"));
}

TEST(LlmModels, PickingTheModelFile) {
  struct Case {
    std::vector<std::string> files;
    std::string active;  // content of active_llm.txt, if any
    std::string picked;  // "" for none
  };
  // A usable name in active_llm.txt wins after trimming, even for a file outside the catalogue. A
  // missing file or blank content falls back to the built-in preference, which is not catalogue
  // order: Q8_0 of the 3B model beats Q4_K_M, which the catalogue lists first. A lone unknown
  // .gguf is still picked.
  const Case cases[] = {
      {{"tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf"}, "", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf"},
      {{"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Llama-3.2-3B-Instruct-Q8_0.gguf"}, "", "Llama-3.2-3B-Instruct-Q8_0.gguf"},
      {{"my-model.gguf", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf"}, "  my-model.gguf \n", "my-model.gguf"},
      {{"Llama-3.2-1B-Instruct-Q8_0.gguf"}, "missing.gguf\n", "Llama-3.2-1B-Instruct-Q8_0.gguf"},
      {{"custom.gguf"}, " \n", "custom.gguf"},
      {{"notes.txt"}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    testsupport::TestApp t;
    auto mm = LLMModelManager::create(t.app);
    for (auto& n : c.files) write(mm.models_dir() / n, "GGUF");
    if (!c.active.empty()) write(mm.models_dir() / "active_llm.txt", c.active);
    auto best = mm.get_best_available_model();
    if (c.picked.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when best holds
      // a value, so the dereference is valid.
      EXPECT_FALSE(best) << best->string();
    } else {
      ASSERT_TRUE(best) << c.picked;
      EXPECT_EQ(*best, mm.models_dir() / c.picked);
    }
  }
}

TEST(LlmModels, ListingInstalledAndNamesOutsideTheFolder) {
  Fixture f;
  auto mm = LLMModelManager::create(f.t.app);
  // The listing compares the end of the name, case-sensitively: ".gguf" counts although
  // std::filesystem sees no extension in it, while "b.GGUF" does not. The name with byte 0xff,
  // which is not valid UTF-8, is left out.
  for (const char* n : {"a.gguf", ".gguf", "b.GGUF", "c.gguf.downloading", "bad\xff.gguf"}) write(mm.models_dir() / n, "x");
  fs::create_directory(mm.models_dir() / "dir.gguf");
  auto list = mm.list_installed_models();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{".gguf", "a.gguf", "dir.gguf"}));

  // Gives "../../settings.json" a real file to point at, so the false answer and the later
  // existence check mean something.
  write(f.t.app_data() / "settings.json", "{}");
  for (const char* bad : {"", ".", "..", "../../settings.json", "/etc/passwd"}) {
    auto r = f.call("is_llm_model_installed", {{"fileName", bad}});
    EXPECT_EQ(r.value, false) << bad;
    r = f.call("delete_llm_model", {{"fileName", bad}});
    // The model folder itself or its parent: a file removal refuses it. A name with a separator
    // names no file of the folder and deletes nothing.
    if (std::string(bad).find('/') == std::string::npos) {
      EXPECT_FALSE(r.ok) << bad;
      EXPECT_EQ(r.error, "Is a directory") << bad;
    } else {
      EXPECT_TRUE(r.ok) << bad << ": " << r.error;
    }
  }
  EXPECT_TRUE(fs::exists(f.t.app_data() / "settings.json"));
  EXPECT_TRUE(fs::is_directory(mm.models_dir()));
  EXPECT_TRUE(f.call("delete_llm_model", {{"fileName", "never-there.gguf"}}).ok);
  // A removal the system refuses fails with its text and keeps the entry.
  write(mm.models_dir() / "dir.gguf" / "inner", "x");
  auto r = f.call("delete_llm_model", {{"fileName", "dir.gguf"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Is a directory");
  EXPECT_TRUE(fs::exists(mm.models_dir() / "dir.gguf"));
}

TEST(LlmModels, DeletingTheSelectedModelClearsTheSelection) {
  Fixture f;
  const auto model = f.install_model();
  llm::inference::load_model(model);
  // Without this precondition the false expected after the deletion could pass with nothing ever
  // selected.
  ASSERT_EQ(f.call("get_llm_status").value["model_loaded"], true);
  // A file whose name is not part of the selected path leaves the selection alone.
  f.install_model("other.gguf");
  EXPECT_TRUE(f.call("delete_llm_model", {{"fileName", "other.gguf"}}).ok);
  EXPECT_EQ(f.call("get_llm_status").value["model_loaded"], true);

  EXPECT_TRUE(f.call("delete_llm_model", {{"fileName", model.filename().string()}}).ok);
  EXPECT_FALSE(fs::exists(model));
  auto s = f.call("get_llm_status").value;
  EXPECT_EQ(s["model_loaded"], false);
  EXPECT_EQ(s["model_name"], nullptr);
}
