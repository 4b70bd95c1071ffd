// The recording module's command handlers, registered from the table in recording_commands.cpp.
#pragma once

#include "commands/recording/recording_commands.h"
#include "runtime/runtime.h"

namespace commands::recording {

using dispatch::Args;
using dispatch::AsyncBody;
using dispatch::AsyncTextBody;

// Control of the running recording (control.cpp).
AsyncBody start_recording(const Args& a);
AsyncBody stop_recording(const Args& a);
AsyncBody pause_recording(const Args& a);
AsyncBody resume_recording(const Args& a);
AsyncBody get_recording_status(const Args& a);
// The status without waiting, while the state's lock is free; empty otherwise.
std::optional<core::json> get_recording_status_at_once(const Args& a);
AsyncBody get_current_recording_id(const Args& a);
AsyncBody set_mic_muted(const Args& a);
AsyncBody get_mic_muted(const Args& a);
AsyncBody set_speaker_muted(const Args& a);
AsyncBody get_speaker_muted(const Args& a);
AsyncBody set_sample_rate(const Args& a);
AsyncBody get_sample_rate(const Args& a);
AsyncBody set_window_manually_shown(const Args& a);

// The running recording and its folder (folder.cpp).
AsyncBody stop_and_open_latest(const Args& a, Delays delays);
AsyncBody get_recording_path(const Args& a);
AsyncBody check_recording_ready(const Args& a);

// The files of one recording (files.cpp).
AsyncBody audio_exist(const Args& a);
AsyncBody audio_open(const Args& a);
AsyncTextBody load_recording_notes_file(const Args& a);
AsyncTextBody load_recording_transcript_file(const Args& a);
AsyncBody save_recording_notes_file(const Args& a);
AsyncBody save_recording_transcript_file(const Args& a);
AsyncBody open_recordings_folder(const Args& a);
// What the recording's view says about an abnormal end of its audio, or null.
AsyncBody get_recording_notice(const Args& a);

}  // namespace commands::recording
