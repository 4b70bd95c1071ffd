#include "dispatch/dispatch.h"

#include "core/log.h"

#include <atomic>

namespace dispatch {

namespace {

constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;

// Answers exactly once; a call whose task ends without an answer (the runtime shutting down) is
// answered with a failure instead of being left pending.
class OnceResponder {
 public:
  explicit OnceResponder(Responder r) : r_(std::make_shared<Responder>(std::move(r))) {}
  void operator()(Reply reply) {
    if (!answered_->exchange(true) && *r_) (*r_)(std::move(reply));
  }
  std::shared_ptr<std::atomic<bool>> answered() const { return answered_; }
  std::shared_ptr<Responder> responder() const { return r_; }

 private:
  std::shared_ptr<Responder> r_;
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = {
      // Application core
      {"check_accessibility_access", A}, {"request_accessibility_access", A}, {"check_microphone_access", A},
      {"request_microphone_access", A}, {"check_system_audio_access", A}, {"request_system_audio_access", A},
      {"start_recording", A}, {"stop_recording", A},
      {"pause_recording", A}, {"resume_recording", A}, {"get_recording_status", A}, {"get_current_recording_id", A},
      {"set_mic_muted", A}, {"get_mic_muted", A}, {"set_speaker_muted", A}, {"get_speaker_muted", A},
      {"set_sample_rate", A}, {"get_sample_rate", A}, {"set_window_manually_shown", A}, {"test_command", A},
      {"exit_app", S},
      {"save_recording_transcript_file", A}, {"load_recording_transcript_file", A},
      // Recording library
      {"get_keep_audio_files", A}, {"set_keep_audio_files", A}, {"get_auto_delete_enabled", A},
      {"set_auto_delete_enabled", A}, {"get_auto_delete_days", A}, {"set_auto_delete_days", A},
      {"list_recordings", A}, {"search_recordings", A}, {"get_recent_recordings", A}, {"get_favorite_recordings", A},
      {"list_recordings_by_date_range", A}, {"get_recording", A}, {"get_recording_transcript", A},
      {"repair_database", A}, {"create_recording", A}, {"update_recording", A}, {"delete_recording", A},
      {"toggle_favorite", A}, {"update_recording_notes", A},
      {"stop_and_open_latest", A}, {"get_recording_path", A}, {"check_recording_ready", A},
      {"get_recording_audio_path", A}, {"get_recording_audio_bytes", A}, {"audio_exist", A}, {"audio_open", A},
      {"save_recording_notes_file", A}, {"load_recording_notes_file", A}, {"open_recordings_folder", A},
      // Audio engine
      {"list_audio_devices", A}, {"start_audio_device_monitor", S}, {"stop_audio_device_monitor", S},
      {"get_current_audio_output", S},
      // Live transcription
      {"append_transcript_segment", A}, {"check_model_installed", A}, {"delete_all_whisper_models", A},
      {"delete_whisper_model", A}, {"download_ct2_model", A}, {"download_whisper_model", A},
      {"get_active_whisper_model", A}, {"get_available_models", A}, {"is_ct2_model_installed", A},
      {"list_installed_models", A}, {"load_notes", A}, {"load_transcript", A}, {"save_notes", A},
      {"save_transcript", A}, {"set_active_whisper_model", A},
      // Meeting detection and calendar
      {"check_automation_access", A}, {"check_calendar_permission", S}, {"check_meeting_now", A},
      {"get_advanced_detection", A}, {"get_auto_record_on_meeting", A}, {"get_auto_record_threshold", A},
      {"get_auto_stop_enabled", A}, {"get_calendars", A}, {"get_current_meeting", A},
      {"get_detection_sensitivity", A}, {"get_meeting_detection_status", A}, {"get_meeting_end_grace_period", A},
      {"get_upcoming_meetings", A}, {"is_video_meeting", S}, {"request_automation_access", A},
      {"request_calendar_permission", A}, {"set_advanced_detection", A}, {"set_auto_record_on_meeting", A},
      {"set_auto_record_threshold", A}, {"set_auto_stop_enabled", A}, {"set_detection_sensitivity", A},
      {"set_meeting_end_grace_period", A}, {"start_meeting_detection", A}, {"stop_meeting_detection", A},
      // Cloud account, upload and updates
      {"check_for_update", A}, {"complete_upload", A}, {"create_upload", A}, {"download_and_install_update", A},
      {"fetch_release_notes", A}, {"get_update_channel", A}, {"get_workspaces", A}, {"handle_auth_callback", A},
      {"is_authenticated", A}, {"logout", A}, {"save_access_token_directly", S}, {"send_feedback", A},
      {"set_update_channel", A}, {"start_auth_flow", A}, {"upload_recording", A},
      // Assistant
      {"append_chat_message", A}, {"ask_transcript_question", A}, {"check_tessary_availability", A},
      {"delete_llm_model", A}, {"download_llm_model", A}, {"extract_action_items", A},
      {"get_available_llm_models", A}, {"get_llm_backend", A}, {"get_llm_status", A},
      {"get_transcription_backend", A}, {"is_llm_enabled", A}, {"is_llm_model_installed", A},
      {"live_ask_question", A}, {"live_summarize_transcript", A}, {"load_chat_history", A},
      {"save_chat_history", A}, {"set_llm_backend", A}, {"set_llm_enabled", A}, {"set_transcription_backend", A},
      {"summarize_transcript", A}, {"unload_llm", A},
      // Windows and tray
      {"close_transcript_window", A}, {"disable_memory_profiling", S}, {"enable_memory_profiling", S},
      {"get_app_memory_usage", S}, {"get_content_protected", A}, {"get_menu_bar_mode", A}, {"get_notch_info", S},
      {"has_notch", S}, {"hide_main_window", A}, {"is_auto_launch_enabled", A}, {"is_main_window_visible", A},
      {"open_dashboard_window", A}, {"open_notes_window", A}, {"open_recordings_window", A},
      {"open_settings_window", A}, {"open_setup_window", A}, {"open_transcript_window", A}, {"open_url", S},
      {"set_auto_launch", A}, {"set_content_protected", A}, {"set_menu_bar_mode", A}, {"set_notch_expanded", S},
      {"set_notch_mode", S}, {"set_window_height", S}, {"set_window_width", S}, {"show_main_window", A},
      {"toggle_main_window", A},
  };
  return table;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string too_deep_text(std::string_view name) {
  return "invalid args for command `" + std::string(name) + "`: nested deeper than " + std::to_string(kMaxArgsDepth) +
         " levels";
}

std::string not_available_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build";
}

Dispatcher::Dispatcher(core::AppHandle app) : app_(std::move(app)) {
  for (const auto& c : command_table()) {
    std::string name(c.name);
    Entry e{c.kind, {}, {}, {}};
    if (c.kind == Kind::Async)
      e.async = [name](const Args&) -> AsyncBody {
        return [name]() -> runtime::Awaitable<json> { throw core::Error(not_available_text(name)); };
      };
    else
      e.sync = [name](const Args&) -> SyncBody { return [name]() -> json { throw core::Error(not_available_text(name)); }; };
    entries_.emplace(std::move(name), std::move(e));
  }
}

Dispatcher::Entry& Dispatcher::entry(std::string_view name, Kind kind) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("unknown command " + std::string(name));
  if (it->second.kind != kind) throw std::logic_error("command " + std::string(name) + " registered with the wrong kind");
  return it->second;
}

// An asynchronous command has one body: registering either form replaces the other.
void Dispatcher::on_async(std::string_view name, AsyncHandler h) {
  auto& e = entry(name, Kind::Async);
  e.async = std::move(h);
  e.async_text = nullptr;
}
void Dispatcher::on_sync(std::string_view name, SyncHandler h) { entry(name, Kind::Sync).sync = std::move(h); }
void Dispatcher::on_async_text(std::string_view name, AsyncTextHandler h) {
  auto& e = entry(name, Kind::Async);
  e.async_text = std::move(h);
  e.async = nullptr;
}

void Dispatcher::install(std::initializer_list<Command> table) {
  for (const Command& c : table) {
    if (auto* a = std::get_if<AsyncHandler>(&c.handler)) on_async(c.name, *a);
    else if (auto* s = std::get_if<SyncHandler>(&c.handler)) on_sync(c.name, *s);
    else on_async_text(c.name, std::get<AsyncTextHandler>(c.handler));
  }
}

bool Dispatcher::dispatch(Call call) {
  auto it = entries_.find(call.name);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  OnceResponder respond(std::move(call.respond));
  if (core::depth_exceeds(call.args, kMaxArgsDepth)) {
    respond(Reply::failure(too_deep_text(call.name)));
    return true;
  }
  if (e.kind == Kind::Sync) {
    try {
      Args args(call.name, std::move(call.args), app_, std::move(call.window));
      auto body = e.sync(args);
      respond(Reply::success(body()));
    } catch (const std::exception& ex) {
      respond(Reply::failure(core::error_text(ex)));
    }
    return true;
  }
  auto handler = e.async;
  auto text_handler = e.async_text;
  auto task = [handler, text_handler, respond, name = call.name, args = std::move(call.args),
               window = std::move(call.window), app = app_]() mutable -> runtime::Awaitable<void> {
    try {
      Args a(name, std::move(args), app, std::move(window));
      if (text_handler) {
        auto body = text_handler(a);
        std::string text = co_await body();
        respond(Reply::success_text(std::move(text)));
      } else {
        auto body = handler(a);
        json result = co_await body();
        respond(Reply::success(std::move(result)));
      }
    } catch (const std::exception& ex) {
      respond(Reply::failure(core::error_text(ex)));
    }
  };
  auto answered = respond.answered();
  auto responder = respond.responder();
  asio::co_spawn(app_->executor(), std::move(task), [answered, responder](std::exception_ptr) {
    if (!answered->exchange(true) && *responder) (*responder)(Reply::failure("Command was cancelled"));
  });
  return true;
}

void Dispatcher::dispatch_or_reject(Call call) {
  auto respond = call.respond;
  std::string name = call.name;
  if (!dispatch(std::move(call)) && respond) respond(Reply::failure(not_found_text(name)));
}

}  // namespace dispatch
