/*
 * Prepares what the assistant needs before it can answer about a recording: whether the feature is
 * switched on, a loaded model and the transcript as plain text. The transcript comes from the
 * recording's folder, with subtitle files reduced to their spoken lines.
 */
#include "commands/llm/assistant.h"

#include "core/error.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/utf8.h"
#include "db/recording_files.h"
#include "llm/inference.h"
#include "llm/models.h"

#include <fstream>
#include <sstream>

namespace commands::llm {

namespace {

namespace fs = std::filesystem;

// The whole file as UTF-8 text; throws core::Error with `prefix` and the reason.
std::string read_text(const fs::path& p, const std::string& prefix) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw core::Error(prefix + std::error_code(errno, std::generic_category()).message());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw core::Error(prefix + "read error");
  std::string text = ss.str();
  if (!core::utf8::is_valid(text)) throw core::Error(prefix + "stream did not contain valid UTF-8");
  return text;
}

// An unsigned 32-bit decimal: digits with an optional leading "+", at most 4294967295.
bool is_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // With leading zeros gone, ten-digit strings compare as text just as they do as numbers, so
  // "4294967295" passes and "4294967296" does not, without any overflow.
  return s.size() < 10 || (s.size() == 10 && s <= "4294967295");
}

}  // namespace

bool is_llm_enabled(const core::AppHandle& app) {
  auto store = app->stores().open();
  return core::settings::read_bool(store->get(kEnabledKey), false);
}

void ensure_model_loaded(const core::AppHandle& app) {
  // Any loaded model is kept, even if it is not the one get_best_available_model would pick now.
  if (::llm::inference::is_model_loaded()) return;
  auto mm = ::llm::models::LLMModelManager::create(app);
  auto best = mm.get_best_available_model();
  if (!best) throw core::Error("No LLM model installed. Please download a model in Settings.");
  ::llm::inference::load_model(*best);
}

std::string load_transcript_for_recording(const core::AppHandle& app, std::string_view recording_id) {
  const fs::path dir = ::db::recording_files::recording_folder(app, recording_id);
  // The subtitle file wins whenever it exists: if it cannot be read the error is thrown, and if it
  // is empty the result is empty, with no fallback to the text file.
  if (core::paths::path_exists(dir / ::db::recording_files::kTranscript))
    return parse_srt_to_text(read_text(dir / ::db::recording_files::kTranscript, "Failed to read transcript: "));
  if (core::paths::path_exists(dir / ::db::recording_files::kTranscriptText))
    return read_text(dir / ::db::recording_files::kTranscriptText, "Failed to read transcript: ");
  throw core::Error("No transcript found for this recording");
}

// Drops blank lines, cue numbers and timing lines, and joins the rest with single spaces: two cues
// reading "Hello" and "there" give "Hello there".
std::string parse_srt_to_text(std::string_view srt) {
  std::string out;
  while (!srt.empty()) {
    const auto nl = srt.find('\n');
    std::string_view line = core::text::trim(srt.substr(0, nl));
    // The last line may lack a newline. Adding 1 to npos would wrap to 0 and repeat that line
    // forever, so the rest is set to empty instead.
    srt = nl == std::string_view::npos ? std::string_view() : srt.substr(nl + 1);
    if (line.empty() || is_u32(line) || line.find("-->") != std::string_view::npos) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace commands::llm
