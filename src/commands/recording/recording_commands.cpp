/*
 * Binds the command names the page calls to their handlers and gives the app the function that
 * stops a recording at exit. The table only pairs names with functions; arguments are decoded when
 * a command is called.
 */
#include "commands/recording/recording_commands.h"

#include "commands/recording/handlers.h"
#include "state/recording_stopper.h"

namespace commands::recording {

// The delays are copied into the lambda for stop_and_open_latest, the one handler here that needs
// more than its arguments, so they last as long as the table's entry. get_recording_status has two
// handlers: the one that answers without waiting comes first, then the one that waits for the
// lock.
dispatch::CommandTable recording_commands(Delays delays) {
  using dispatch::Command;
  return {
      Command::async("start_recording", start_recording),
      Command::async("stop_recording", stop_recording),
      Command::async("pause_recording", pause_recording),
      Command::async("resume_recording", resume_recording),
      Command::async("get_recording_status", get_recording_status_at_once, get_recording_status),
      Command::async("get_current_recording_id", get_current_recording_id),
      Command::async("set_mic_muted", set_mic_muted),
      Command::async("get_mic_muted", get_mic_muted),
      Command::async("set_speaker_muted", set_speaker_muted),
      Command::async("get_speaker_muted", get_speaker_muted),
      Command::async("set_sample_rate", set_sample_rate),
      Command::async("get_sample_rate", get_sample_rate),
      Command::async("set_window_manually_shown", set_window_manually_shown),
      Command::async("stop_and_open_latest", [delays](const Args& a) { return stop_and_open_latest(a, delays); }),
      Command::async("get_recording_path", get_recording_path),
      Command::async("check_recording_ready", check_recording_ready),
      Command::async("audio_exist", audio_exist),
      Command::async("audio_open", audio_open),
      Command::async_text("load_recording_notes_file", load_recording_notes_file),
      Command::async_text("load_recording_transcript_file", load_recording_transcript_file),
      Command::async("save_recording_notes_file", save_recording_notes_file),
      Command::async("save_recording_transcript_file", save_recording_transcript_file),
      Command::async("open_recordings_folder", open_recordings_folder),
      Command::async("get_recording_notice", get_recording_notice),
  };
}

// Nothing is stopped here: the app just receives a RecordingStopper holding
// recorder::stop_before_exit. It has to run before the exit path looks for the stopper.
void manage_recording_stopper(const core::AppHandle& app) {
  app->manage(std::make_shared<state::RecordingStopper>(state::RecordingStopper{recorder::stop_before_exit}));
}

}  // namespace commands::recording
