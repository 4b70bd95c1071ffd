// Every command the page may call and every event it may hear, with their types: the one place a
// command's name, its camelCase arguments and its answer, or an event's name and payload, are
// written down. `ipc().invoke`, `listen` and `emit` take their names from here, so a misspelt
// name or a wrong argument fails the type check. The native command table and this list are
// compared by tests/drift (the native program answers its list), and docs/page-bridge.md lists
// every event with its sender.

/**
 * One recording as a list answers it with `summary: true`: the database's row (snake_case keys,
 * times in UTC) without its two long texts, the transcript and the notes.
 */
export interface RecordingSummary {
  id: string;
  created_at: string;
  visited_at: string;
  title: string;
  duration?: number | null;
  audio_path?: string | null;
  participants: unknown[];
  tags: unknown[];
  is_favorite: boolean;
  record_start?: string | null;
  record_end?: string | null;
  event_id?: string | null;
  event_title?: string | null;
  event_start_time?: number | null;
  event_end_time?: number | null;
  event_attendees?: string | null;
  meeting_url?: string | null;
  [field: string]: unknown;
}

/** One recording as the native side sends it whole. */
export interface Recording extends RecordingSummary {
  transcript?: string | null;
  notes: string;
}

export interface RecordingStatus {
  is_recording: boolean;
  is_paused: boolean;
  session_id: string | null;
}

/** The calendar event a recording starts for. */
export interface MeetingContext {
  eventId: string;
  eventTitle: string;
  startTime: number;
  endTime: number;
  attendees: string[];
  meetingUrl: string | null;
}

export interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
  device_type: string;
}

export interface MeetingInfo {
  is_active: boolean;
  app_name: string | null;
  confidence: number;
  meeting_url: string | null;
  detection_method: string;
}

export interface NotchInfo {
  has_notch: boolean;
  notch_width: number;
  notch_height: number;
  screen_width: number;
  [k: string]: unknown;
}

export interface SpeechModel {
  name: string;
  file_name: string;
  url: string;
  size_mb: number;
  description: string;
}

export interface LlmModel {
  name: string;
  file_name: string;
  size_mb: number;
  parameters: string;
  description: string;
  installed: boolean;
}

export interface LlmStatus {
  enabled: boolean;
  model_loaded: boolean;
  model_name: string | null;
  ram_usage_mb: number | null;
}

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
  timestamp: string;
}

export interface Workspace {
  id: string;
  name: string;
  segment_identifier: string;
}

/**
 * The sign-in as the Account tab shows it. "renewing": a renewal has waited `waitingS` seconds for
 * the sign-in service (still logged in); "unavailable": it failed without ending the sign-in;
 * "ended": the service ended the session (the record is gone). `message` says so in words.
 */
export interface AuthStatus {
  state: "signed_in" | "signed_out" | "renewing" | "ended" | "unavailable";
  message: string | null;
  waitingS: number;
}

export interface UpdateInfo {
  available: boolean;
  version: string | null;
  notes: string | null;
  date: string | null;
}

/** Whether one assistant service is reachable, as `check_tessary_availability` reports it. */
export interface Availability {
  available: boolean;
  [k: string]: unknown;
}

/** The shell's self-update candidate: the handle for the download and install, and its version. */
export interface UpdateCandidate {
  /** The native side's handle of this update, for the download and install. */
  rid: number;
  version: string;
  date?: string | null;
  body?: string | null;
}

/** One step of an update's download: Started (with the announced length), Progress, Finished. */
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** A download's progress: bytes so far, bytes in all and the whole percent. */
export interface DownloadProgress {
  downloaded: number;
  total: number;
  percent: number;
}

type None = Record<string, never>;
type Id = { id: string };
type RecordingId = { recordingId: string };
/** A list command's choice of rows without their long texts. */
type Summary = { summary?: boolean };
type Enabled = { enabled: boolean };
type FileName = { fileName: string };

/** A command's arguments (`None` when it takes none) and its answer. */
interface Command<A, R> {
  args: A;
  result: R;
}

/** The program's commands, answered by the native dispatcher. */
export interface NativeCommands {
  // Application core
  check_accessibility_access: Command<None, boolean>;
  request_accessibility_access: Command<None, void>;
  check_microphone_access: Command<None, boolean>;
  request_microphone_access: Command<None, void>;
  check_system_audio_access: Command<None, boolean>;
  request_system_audio_access: Command<None, void>;
  start_recording: Command<
    {
      micDeviceId?: string | null;
      speakerDeviceId?: string | null;
      micMuted: boolean;
      speakerMuted: boolean;
      meetingContext?: MeetingContext | null;
    },
    string
  >;
  stop_recording: Command<None, void>;
  pause_recording: Command<None, void>;
  resume_recording: Command<None, void>;
  get_recording_status: Command<None, RecordingStatus>;
  get_current_recording_id: Command<None, string | null>;
  set_mic_muted: Command<{ muted: boolean }, void>;
  get_mic_muted: Command<None, boolean>;
  set_speaker_muted: Command<{ muted: boolean }, void>;
  get_speaker_muted: Command<None, boolean>;
  set_sample_rate: Command<{ rate: number }, void>;
  get_sample_rate: Command<None, number>;
  set_window_manually_shown: Command<{ manuallyShown: boolean }, void>;
  test_command: Command<None, string>;
  exit_app: Command<None, void>;
  save_recording_transcript_file: Command<RecordingId & { transcript: string }, void>;
  load_recording_transcript_file: Command<RecordingId, string>;
  // Recording library
  get_keep_audio_files: Command<None, boolean>;
  set_keep_audio_files: Command<{ keep_audio_files: boolean }, void>;
  get_auto_delete_enabled: Command<None, boolean>;
  set_auto_delete_enabled: Command<{ auto_delete_enabled: boolean }, void>;
  get_auto_delete_days: Command<None, number>;
  set_auto_delete_days: Command<{ days: number }, void>;
  // Whole rows, or with `summary: true` rows without their transcript and notes (a list's rows);
  // typed as what both answers have.
  list_recordings: Command<{ limit: number; offset: number } & Summary, RecordingSummary[]>;
  search_recordings: Command<{ query: string; limit: number; offset?: number } & Summary, RecordingSummary[]>;
  get_recent_recordings: Command<{ limit: number }, Recording[]>;
  get_favorite_recordings: Command<Summary, RecordingSummary[]>;
  list_recordings_by_date_range: Command<{ start: string; end: string; limit: number }, Recording[]>;
  get_recording: Command<Id, Recording | null>;
  get_recording_transcript: Command<RecordingId, string | null>;
  repair_database: Command<None, string>;
  create_recording: Command<{ recording: Recording }, void>;
  update_recording: Command<{ recording: Recording }, void>;
  delete_recording: Command<Id, void>;
  toggle_favorite: Command<Id, void>;
  update_recording_notes: Command<Id & { notes: string }, void>;
  update_recording_title: Command<Id & { title: string }, void>;
  stop_and_open_latest: Command<None, string>;
  get_recording_path: Command<RecordingId, string>;
  check_recording_ready: Command<RecordingId, boolean>;
  get_recording_audio_path: Command<RecordingId, string | null>;
  get_recording_audio_bytes: Command<RecordingId, number[] | null>;
  audio_exist: Command<{ sessionId: string }, boolean>;
  audio_open: Command<{ sessionId: string }, void>;
  save_recording_notes_file: Command<RecordingId & { content: string }, void>;
  load_recording_notes_file: Command<RecordingId, string>;
  open_recordings_folder: Command<None, void>;
  get_recording_notice: Command<RecordingId, RecordingNotice | null>;
  // Audio engine
  list_audio_devices: Command<None, AudioDevice[]>;
  start_audio_device_monitor: Command<None, void>;
  stop_audio_device_monitor: Command<None, void>;
  get_current_audio_output: Command<None, AudioDevice>;
  // Live transcription and speech models
  append_transcript_segment: Command<RecordingId & { text: string; source: string; timestamp: number }, void>;
  check_model_installed: Command<{ modelName: string }, boolean>;
  delete_all_whisper_models: Command<None, void>;
  delete_whisper_model: Command<FileName, void>;
  download_ct2_model: Command<{ modelId: string }, void>;
  download_whisper_model: Command<{ modelName: string }, string>;
  get_active_whisper_model: Command<None, string | null>;
  get_available_models: Command<None, SpeechModel[]>;
  is_ct2_model_installed: Command<{ modelId: string }, boolean>;
  list_installed_models: Command<None, string[]>;
  load_notes: Command<RecordingId, string>;
  load_transcript: Command<RecordingId, Record<string, unknown>>;
  save_notes: Command<RecordingId & { notes: string }, void>;
  save_transcript: Command<RecordingId, void>;
  set_active_whisper_model: Command<{ fileName: string | null }, void>;
  // Meeting detection and calendar
  check_automation_access: Command<None, boolean>;
  check_calendar_permission: Command<None, unknown>;
  check_meeting_now: Command<None, MeetingInfo>;
  get_advanced_detection: Command<None, boolean>;
  get_auto_record_on_meeting: Command<None, boolean>;
  get_auto_record_threshold: Command<None, string>;
  get_auto_stop_enabled: Command<None, boolean>;
  get_calendars: Command<None, unknown[]>;
  get_current_meeting: Command<None, unknown>;
  get_detection_sensitivity: Command<None, string>;
  get_meeting_detection_status: Command<None, boolean>;
  get_meeting_end_grace_period: Command<None, number>;
  get_upcoming_meetings: Command<{ hoursAhead?: number | null; videoOnly?: boolean | null }, unknown[]>;
  is_video_meeting: Command<{ event: Record<string, unknown> }, boolean>;
  request_automation_access: Command<None, void>;
  request_calendar_permission: Command<None, unknown>;
  set_advanced_detection: Command<Enabled, void>;
  set_auto_record_on_meeting: Command<Enabled, void>;
  set_auto_record_threshold: Command<{ level: string }, void>;
  set_auto_stop_enabled: Command<Enabled, void>;
  set_detection_sensitivity: Command<{ level: string }, void>;
  set_meeting_end_grace_period: Command<{ seconds: number }, void>;
  start_meeting_detection: Command<None, void>;
  stop_meeting_detection: Command<None, void>;
  // Cloud account, upload and updates
  check_for_update: Command<None, UpdateInfo>;
  complete_upload: Command<{ callId: number; uploadId: string; workspaceId: string; useStaging: boolean }, unknown>;
  create_upload: Command<{ filename: string; filesize: number; workspaceId: string; useStaging: boolean }, unknown>;
  download_and_install_update: Command<None, void>;
  fetch_release_notes: Command<{ version: string }, string | null>;
  get_update_channel: Command<None, string>;
  get_workspaces: Command<{ useStaging: boolean }, Workspace[]>;
  handle_auth_callback: Command<{ code: string; state: string }, void>;
  is_authenticated: Command<None, boolean>;
  get_auth_status: Command<None, AuthStatus>;
  is_feedback_configured: Command<None, boolean>;
  logout: Command<None, void>;
  save_access_token_directly: Command<{ accessToken: string }, void>;
  send_feedback: Command<
    {
      feedback: string;
      feedbackType: string;
      userEmail?: string | null;
      rating?: number | null;
      recordingId?: string | null;
      recordingTitle?: string | null;
    },
    void
  >;
  set_update_channel: Command<{ channel: string }, void>;
  start_auth_flow: Command<{ useStaging: boolean }, unknown>;
  upload_recording: Command<{ filePath: string; workspaceId: string; title?: string | null; useStaging: boolean }, string>;
  // Assistant
  append_chat_message: Command<RecordingId & { role: string; content: string }, void>;
  ask_transcript_question: Command<RecordingId & { question: string }, string>;
  check_tessary_availability: Command<None, { llm: Availability; speech: Availability }>;
  delete_llm_model: Command<FileName, void>;
  download_llm_model: Command<FileName, void>;
  extract_action_items: Command<RecordingId, string>;
  get_available_llm_models: Command<None, LlmModel[]>;
  get_llm_backend: Command<None, string>;
  get_llm_status: Command<None, LlmStatus>;
  get_transcription_backend: Command<None, string>;
  is_llm_enabled: Command<None, boolean>;
  is_llm_model_installed: Command<FileName, boolean>;
  live_ask_question: Command<{ transcript: string; question: string }, string>;
  live_summarize_transcript: Command<{ transcript: string }, string>;
  load_chat_history: Command<RecordingId, ChatMessage[]>;
  save_chat_history: Command<RecordingId & { messages: ChatMessage[] }, void>;
  set_llm_backend: Command<{ backend: string }, void>;
  set_llm_enabled: Command<Enabled, void>;
  set_transcription_backend: Command<{ backend: string }, void>;
  summarize_transcript: Command<RecordingId & { style?: string | null }, string>;
  unload_llm: Command<None, void>;
  // Windows and tray
  close_transcript_window: Command<None, void>;
  disable_memory_profiling: Command<None, unknown>;
  enable_memory_profiling: Command<None, unknown>;
  get_app_memory_usage: Command<None, unknown>;
  get_content_protected: Command<None, boolean>;
  get_menu_bar_mode: Command<None, boolean>;
  get_notch_info: Command<None, NotchInfo>;
  has_notch: Command<None, boolean>;
  hide_main_window: Command<None, void>;
  is_auto_launch_enabled: Command<None, boolean>;
  is_main_window_visible: Command<None, boolean>;
  is_tray_available: Command<None, boolean>;
  open_dashboard_window: Command<None, void>;
  open_notes_window: Command<None, void>;
  open_recordings_window: Command<None, void>;
  open_settings_window: Command<None, void>;
  open_setup_window: Command<None, void>;
  open_transcript_window: Command<None, void>;
  open_url: Command<{ url: string }, void>;
  set_auto_launch: Command<Enabled, void>;
  set_content_protected: Command<{ protected: boolean }, void>;
  set_menu_bar_mode: Command<Enabled, void>;
  set_notch_expanded: Command<{ expanded: boolean }, void>;
  set_notch_mode: Command<Enabled, void>;
  set_window_height: Command<{ height: number }, void>;
  set_window_width: Command<{ width: number }, void>;
  show_main_window: Command<None, void>;
  toggle_main_window: Command<None, void>;
}

/** The shell's own plug-in operations the page uses ("plugin:<plugin>|<command>"). */
export interface PluginCommands {
  "plugin:app|version": Command<None, string>;
  "plugin:event|ready": Command<None, void>;
  "plugin:event|emit": Command<{ event: EventName; payload: unknown }, void>;
  "plugin:window|start_dragging": Command<None, void>;
  "plugin:window|hide": Command<None, void>;
  "plugin:window|destroy": Command<None, void>;
  "plugin:updater|check": Command<None, UpdateCandidate | null>;
  "plugin:updater|download_and_install": Command<{ rid: number }, void>;
  "plugin:process|restart": Command<None, void>;
  "plugin:process|exit": Command<{ code: number }, void>;
}

export interface Commands extends NativeCommands, PluginCommands {}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

/**
 * The argument list after a command's name: nothing or `{}` for a command without arguments,
 * an optional object when every key is optional, the object otherwise. A name of union type (a
 * helper's `cmd: CommandName`) takes the arguments of any of them.
 */
export type CommandArgsParam<K extends CommandName> = {} extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

/** A native recording save failure: what was kept and why the rest was lost. */
export interface SaveFailure {
  recordingId: string;
  error: string;
  savedSeconds: number;
  /** A full disk: saving goes on once it has room ("recording-save-resumed"). */
  waitingForRoom: boolean;
}

/** Saving went on after a full disk. */
export interface SaveResumed {
  recordingId: string;
  savedSeconds: number;
  /** The audio that could not be saved meanwhile. */
  lostSeconds: number;
}

/**
 * How a recording's audio ended when it did not simply stop: saving failed part way, the program
 * ended during it, or its files kept no audio at all.
 */
export interface RecordingNotice {
  kind: "save_failed" | "recovered" | "no_audio";
  error: string | null;
  kept_seconds: number;
  recorded_seconds: number | null;
}

/** Every event, by name, with its payload. The sender of each is in docs/page-bridge.md. */
export interface Events {
  // Recording session
  "recording-started": string | null;
  "recording-stopped": string;
  "session-stopped": string;
  "recording-paused": null;
  "recording-resumed": null;
  started: null;
  stopped: string;
  paused: null;
  resumed: null;
  "force-status-update": null;
  "mic-muted-changed": { muted: boolean };
  "speaker-muted-changed": { muted: boolean };
  "audio-levels": { mic: number; speaker: number; elapsedSec: number };
  "recording-audio-ready": string;
  "recording-save-failed": SaveFailure;
  "recording-save-resumed": SaveResumed;
  "recording-finished": { id: string; path: string };
  "open-recording": string;
  /** One message of the transcription service, as it sent it (a segment has `text` and `source`). */
  transcript: unknown;
  "speech-model-error": { model: string; error: string };
  /** A recording's start could not start the transcription service: that recording has no live transcript. */
  "transcription-service-error": { error: string };
  /** The library began again at start-up: why, in plain words, and where a damaged database was kept. */
  "library-rebuilt": { message: string; setAside: string | null; relisted: number };
  // Audio devices
  "audio-device-changed": { deviceId: string; deviceName: string; deviceType: string };
  "system-output-changed": { from: string; to: string };
  "microphone-device-changed": { from: string; to: string };
  "microphone-unavailable": { error: string };
  "microphone-restored": { device: string };
  "system-audio-inactive": { message: string };
  "system-audio-error": { error: string; action: string };
  "system-audio-restored": null;
  "system-audio-consumer-stopped": null;
  // Meeting detection
  "meeting-detected": MeetingInfo;
  "meeting-suggest-recording": MeetingInfo;
  "meeting-auto-show": null;
  "meeting-auto-hide": null;
  "meeting-ended": null;
  "auto-start-recording": null;
  "auto-stop-recording": null;
  // Models and the assistant
  "model-download-progress": DownloadProgress;
  "llm-download-progress": DownloadProgress & { model: string };
  "llm-token": string;
  "llm-complete": null;
  // Account, upload and updates
  "auth-completed": null;
  "auth-error": string;
  "upload-progress": { chunk: number; progress: number; total_chunks: number };
  "upload-transfer": { sent: number; total: number };
  "updater-download": { rid: number } & UpdateDownloadEvent;
  // Tray and windows
  "tray-start-recording": null;
  "window-manually-shown": null;
  "app-restart": null;
  "open-settings-modal": { tab?: string; checkUpdates?: boolean } | null;
  // Sent by the page to every window
  "favorite-changed": { id: string };
  "select-recording": { id: string };
  "show-update-available": { version: string };
  "theme-changed": { theme: string };
  "window-style-changed": { style: string };
}

export type EventName = keyof Events;
export type EventPayload<E extends EventName> = Events[E];

/** The payload after an event's name: optional for an event without one (null). */
export type EventPayloadParam<E extends EventName> = null extends Events[E] ? [payload?: Events[E]] : [payload: Events[E]];
