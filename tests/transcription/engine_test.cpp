#include "tiny_model.h"

#include "core/error.h"
#include "core/heap.h"
#include "lib/allocator.h"
#include "models/models.h"
#include "os/process.h"
#include "support/proc_status.h"
#include "support/test_app.h"
#include "transcription/whisper_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace we = transcription::whisper_engine;
namespace fs = std::filesystem;

namespace {

// One generated model shared by the tests of this file (writing it takes a moment).
const fs::path& tiny_model() {
  static testsupport::TempDir dir;
  static fs::path p = [] {
    auto f = dir.path() / "ggml-tiny-test.bin";
    testmodel::write_model(f);
    return f;
  }();
  return p;
}

std::vector<float> tone(std::size_t n, float amp = 0.1f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * std::sin(2 * 3.14159265f * 440.0f * i / 16000.0f);
  return v;
}

// The process's anonymous resident memory (heaps and stacks) in KiB.
long resident_anon_kib() { return testsupport::proc_status_kib("RssAnon"); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { we::clear_model_cache(); }
  void TearDown() override { we::clear_model_cache(); }
};

TEST_F(EngineTest, GeneratedModelRecognisesItsWord) {
  auto ctx = we::load_model(tiny_model());
  auto st = we::EngineState::create(ctx);
  EXPECT_EQ(we::transcribe_with_state(*st, tone(64000), "en"), "hello");
  // The same state serves later recognitions.
  EXPECT_EQ(we::transcribe_with_state(*st, tone(2000), "en"), "hello");
  // Too short for a segment, and no samples at all: empty without an error.
  EXPECT_EQ(we::transcribe_with_state(*st, tone(1600), "en"), "");
  EXPECT_EQ(we::transcribe_with_state(*st, {}, "en"), "");
}

// A recording's sessions make their states and recognise on speech threads, whose heaps glibc keeps
// apart from the main one; with the program's allocator settings a heap keeps up to 32 MiB free at
// its top, so a freed state stayed resident after every recording unless it is given back.
TEST_F(EngineTest, AFreedStateGivesItsMemoryBack) {
  ostrel::tune_allocator();
  auto ctx = we::load_model(tiny_model());
  const auto samples = tone(64000);
  long before = 0, with_state = 0, after = 0;
  std::thread([&] {
    // The thread has served a recording before (its heap and its first allocations are made).
    EXPECT_EQ(we::transcribe_with_state(*we::EngineState::create(ctx), samples, "en"), "hello");
    before = resident_anon_kib();
    {
      auto st = we::EngineState::create(ctx);
      EXPECT_EQ(we::transcribe_with_state(*st, samples, "en"), "hello");
      with_state = resident_anon_kib();
    }
    after = resident_anon_kib();
  }).join();
  // Without the give-back about a sixth of the state stayed (its buffers at the top of the heap).
  EXPECT_LT(after - before, (with_state - before) / 16) << "before " << before << " KiB, with a state " << with_state << " KiB, after " << after << " KiB";
  // A state made after the give-back still recognises, here too.
  EXPECT_EQ(we::transcribe_with_state(*we::EngineState::create(ctx), samples, "en"), "hello");
}

// A recording's recognitions run on speech threads, and a call's own buffers (the samples padded to
// the engine's window and their spectrogram) are freed at the top of that thread's heap, which kept
// them resident after the recording until the thread gave its heap back.
TEST_F(EngineTest, ARecognitionsBuffersStayAtItsThreadsHeapTopUntilGivenBack) {
  ostrel::tune_allocator();
  auto ctx = we::load_model(tiny_model());
  auto st = we::EngineState::create(ctx);  // made on another thread, as a session's is
  const auto samples = tone(64000);
  long before = 0, kept = 0, left = 0;
  std::thread([&] {
    // The thread and the engine's helpers have recognised before (their heaps are made).
    EXPECT_EQ(we::transcribe_with_state(*st, samples, "en"), "hello");
    core::heap::give_back_this_threads_heap();
    before = resident_anon_kib();
    EXPECT_EQ(we::transcribe_with_state(*st, samples, "en"), "hello");
    kept = resident_anon_kib() - before;
    core::heap::give_back_this_threads_heap();
    left = resident_anon_kib() - before;
  }).join();
  EXPECT_GT(kept, 1 << 10) << "a recognition left no free top to give back";
  // Nor does the heap keep glibc's padding of 128 KiB at its top.
  EXPECT_LT(left, 64) << "kept " << kept << " KiB after the recognition, " << left << " KiB after the give-back";
}

TEST_F(EngineTest, BrokenFilesFailWithTheLoadError) {
  testsupport::TempDir dir;
  auto bad_magic = dir.path() / "bad.bin";
  {
    std::ofstream(bad_magic, std::ios::binary) << "not a model at all";
  }
  auto truncated = dir.path() / "truncated.bin";
  fs::copy_file(tiny_model(), truncated);
  fs::resize_file(truncated, fs::file_size(truncated) / 2);

  for (const auto& p : {bad_magic, truncated, dir.path() / "missing.bin"}) {
    try {
      we::load_model(p);
      ADD_FAILURE() << p << " loaded";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to load Whisper model from " + p.string() + ": Speech model ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(we::cached_model_count(), 0u);
}

// Where a tensor's header field sits: the tensor's name follows its dims, type, name length and
// count of dimensions.
std::size_t type_field_of(const fs::path& model, const std::string& tensor, int n_dims) {
  std::ifstream in(model, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = bytes.find(tensor);
  EXPECT_NE(at, std::string::npos);
  return at - 4 * static_cast<std::size_t>(n_dims) - 4;
}

// Files with the right magic that whisper.cpp would end the process on (an unknown weight type,
// an old quantisation) or misread: each refused with what is wrong, before whisper.cpp sees it,
// while a sound copy still loads.
TEST_F(EngineTest, DamagedAndUnsupportedModelsAreRefusedBeforeLoading) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string error;
  };
  const auto patch = [](std::size_t offset, std::int32_t v) {
    return [=](const fs::path& f) { testmodel::patch_i32(f, offset, v); };
  };
  const Case cases[] = {
      {"unknown weight type", patch(testmodel::kFileTypeOffset, 77), "is not supported: unknown weight type 77"},
      {"removed q4_1/f16 mix", patch(testmodel::kFileTypeOffset, 4), "is not supported: unknown weight type 4"},
      {"old q4_0", patch(testmodel::kFileTypeOffset, 2), "is not supported: quantisation version 0 (this program reads version 2)"},
      {"q8_0 weights in f16 data", patch(testmodel::kFileTypeOffset, 2007),
       "is damaged: tensor 'encoder.blocks.0.mlp.0.weight' has type f16, expected q8_0"},
      {"small vocabulary", patch(4, 1000), "is not supported: vocabulary of 1000 tokens"},
      {"heads do not divide the width", patch(16, 5), "is damaged: the width is not a multiple of the attention heads"},
      {"tensor of unknown type",
       [](const fs::path& f) { testmodel::patch_i32(f, type_field_of(f, "encoder.positional_embedding", 2), 99); },
       "is not supported: tensor 'encoder.positional_embedding' has unknown type 99"},
      {"tensor shape", [](const fs::path& f) { testmodel::patch_i32(f, type_field_of(f, "encoder.ln_post.bias", 1) + 4, 65); },
       "is damaged: tensor 'encoder.ln_post.bias' has shape [65, 1, 1, 1], expected [64, 1, 1, 1]"},
      {"cut in a tensor", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 10); },
       "is damaged: tensor 'decoder.blocks.0.cross_attn.out.bias' runs past the end of the file"},
      {"bytes after the last tensor",
       [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << std::string(40, '\1'); },
       "is damaged: a tensor with 16843009 dimensions"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    const auto p = dir.path() / "ggml-base.en.bin";
    fs::copy_file(tiny_model(), p, fs::copy_options::overwrite_existing);
    c.damage(p);
    try {
      we::load_model(p);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.text(), "Failed to load Whisper model from " + p.string() + ": Speech model ggml-base.en.bin " + c.error)
          << c.what;
    }
    EXPECT_EQ(we::cached_model_count(), 0u);
  }
  EXPECT_NO_THROW(models::check_whisper_model(tiny_model()));
  EXPECT_NO_THROW(we::load_model(tiny_model()));
}

TEST_F(EngineTest, CacheHoldsOneModelAndClears) {
  testsupport::TempDir dir;
  auto other = dir.path() / "other.bin";
  fs::copy_file(tiny_model(), other);

  auto a1 = we::load_model(tiny_model());
  auto a2 = we::load_model(tiny_model());
  EXPECT_EQ(a1.get(), a2.get()) << "second load of a path is a cache hit";

  auto b = we::load_model(other);
  EXPECT_EQ(we::cached_model_count(), 1u);
  EXPECT_NE(b.get(), a1.get());
  // A evicted: loading it again makes a new context, while the old one stays usable.
  auto a3 = we::load_model(tiny_model());
  EXPECT_NE(a3.get(), a1.get());
  EXPECT_EQ(we::cached_model_count(), 1u);
  auto st = we::EngineState::create(a1);
  EXPECT_EQ(we::transcribe_with_state(*st, tone(4000), "en"), "hello");

  we::clear_model_cache();
  EXPECT_EQ(we::cached_model_count(), 0u);
  we::clear_model_cache();  // empty cache: nothing to do
  auto a4 = we::load_model(tiny_model());
  EXPECT_NE(a4.get(), a3.get());
}

TEST(ModelSearch, PrefersTheFixedOrderThenTheInstalledList) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"ggml-tiny.en.bin", "ggml-small.en.bin"}, "ggml-small.en.bin"},
      {{"ggml-medium.en.bin", "ggml-base.en.bin"}, "ggml-base.en.bin"},
      {{"ggml-distil-large-v3.bin"}, "ggml-distil-large-v3.bin"},
      {{"notes.txt", "model.BIN"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::TestApp t;
    auto mm = models::ModelManager::create(t.app);
    for (const auto& f : c.files) std::ofstream(mm.models_dir() / f) << "x";
    auto found = t.rt->block_on(we::get_best_available_model(t.app));
    if (c.expected) {
      ASSERT_TRUE(found) << *c.expected;
      EXPECT_EQ(*found, mm.models_dir() / *c.expected);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

}  // namespace

// The program bounds the spin of the engine's compute threads as the OpenMP runtime loads, and
// leaves a spin or a wait policy that the user set alone; the setting does not reach child
// programs, and the arguments and the process's name survive the new start.
TEST(ComputeThreads, SpinIsBoundedUnlessTheUserChoseOne) {
  struct Case {
    std::vector<std::string> env;
    const char* runtime_reads;  // a line of the runtime's settings
    const char* left;           // what the environment holds afterwards
  };
  const Case cases[] = {
      {{}, "GOMP_SPINCOUNT = '10000'", "word=two words spin=none own=none name=spin_probe"},
      {{"GOMP_SPINCOUNT=777"}, "GOMP_SPINCOUNT = '777'", "word=two words spin=777 own=none name=spin_probe"},
      {{"OMP_WAIT_POLICY=active"}, "OMP_WAIT_POLICY = 'ACTIVE'", "word=two words spin=none own=none name=spin_probe"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{
        "env", "-u", "GOMP_SPINCOUNT", "-u", "OMP_WAIT_POLICY", "-u", "OSTREL_OWN_GOMP_SPINCOUNT"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {SPIN_PROBE, "two words"});
    const auto r = os::run(argv, std::chrono::seconds(20));
    SCOPED_TRACE(r.error);
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_NE(r.error.find(c.runtime_reads), std::string::npos);
    if (!c.env.empty()) {
      EXPECT_EQ(r.error.find("GOMP_SPINCOUNT = '10000'"), std::string::npos);
    }
    EXPECT_EQ(r.output, std::string(c.left) + "\n");
  }
}
