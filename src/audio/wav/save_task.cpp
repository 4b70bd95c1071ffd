#include "audio/wav/save_task.h"

// g++ 12 misreads Asio's coroutine frame allocator in coroutines with a try around co_await.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "audio/wav/wav_writer.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/recording_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace audio::wav {

namespace fs = std::filesystem;

namespace {
// Logs under the recording session's name, like the rest of the recording's audio path.
const auto& log() { return core::module_logger<"audio::fsm">(); }

constexpr std::uint64_t kFlushBlocks = 32;
// What a file holds back for one write at most: a wake's blocks come to 96 KB of floats.
constexpr std::size_t kHeldBytes = 1u << 20;
constexpr std::uint64_t kBlock = 960;
constexpr double kRate = 48000;

bool no_room(int code) { return code == ENOSPC || code == EDQUOT; }

// Descriptors that a sync on another thread owns: closed with the last holder, also when the
// sync never ran.
struct SyncTargets {
  struct Target {
    int fd;
    std::string path;
    bool folder;
  };
  std::vector<Target> targets;
  ~SyncTargets() {
    for (const auto& t : targets) ::close(t.fd);
  }
};

// Syncs on a thread of the files pool while the task writes on, one sync at a time: a slow disk
// holds neither the runtime's workers nor the audio.
class BackgroundSync {
 public:
  explicit BackgroundSync(core::AppHandle app) : app_(std::move(app)) {}
  bool running() const { return task_.valid() && !task_.finished(); }

  void start(std::shared_ptr<SyncTargets> t) {
    auto failure = failure_;
    auto app = app_;
    task_ = app_->runtime().spawn([app, t, failure]() -> runtime::Awaitable<void> {
      auto job = [t, failure] {
        for (const auto& x : t->targets) {
          if ((x.folder ? ::fsync(x.fd) : ::fdatasync(x.fd)) == 0) continue;
          const int code = errno;
          if (x.folder) {
            // The folder's entries reach the disk with its next journal commit anyway.
            log()->warn("[SAVE] Could not sync the folder {}: {}", x.path, std::strerror(code));
          } else if (!failure->get()) {
            failure->set(WavError("Failed to sync " + x.path + ": " + std::strerror(code), code));
          }
        }
      };
      auto op = app->runtime().spawn_blocking(runtime::BlockingKind::Files, job);
      co_await std::move(op);
    });
  }
  // Why the latest sync failed, once.
  std::optional<WavError> take_failure() {
    auto f = failure_->get();
    if (f) failure_->set(std::nullopt);
    return f;
  }
  runtime::Awaitable<void> wait() {
    if (task_.valid()) co_await task_.join();
  }

 private:
  core::AppHandle app_;
  runtime::Task task_;
  runtime::Shared<std::optional<WavError>> failure_ = runtime::make_shared_cell<std::optional<WavError>>(std::nullopt);
};

int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// One recording's two files and how saving them goes.
class Saving {
 public:
  Saving(core::AppHandle app, std::string id, SaveOptions opts)
      : app_(std::move(app)), id_(std::move(id)), opts_(std::move(opts)), sync_(app_) {}

  void open(const fs::path& app_data) {
    const auto dir = db::recording_files::recording_folder(app_data, id_);
    core::paths::create_private_dirs(dir);
    f32_ =
        std::make_unique<WavWriter>(dir / db::recording_files::kMixedAudioF32, WavSpec{1, 48000, 32, true}, opts_.wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (float): {}", f32_->path().string());
    i16_ =
        std::make_unique<WavWriter>(dir / db::recording_files::kMixedAudio, WavSpec{1, 48000, 16, false}, opts_.wav_data_limit);
    log()->info("[SAVE] Opened WAV for writing (pcm16): {}", i16_->path().string());
    // The blocks of one wake reach each file with one write (see write_out).
    f32_->hold_full_buffers(kHeldBytes);
    i16_->hold_full_buffers(kHeldBytes);
    // The files' names in the folder, and the folder's in its parent, reach the disk once.
    auto t = std::make_shared<SyncTargets>();
    for (const auto& d : {dir, dir.parent_path()})
      if (int fd = open_folder(d); fd >= 0) t->targets.push_back({fd, d.string(), true});
    sync_.start(std::move(t));
    last_sync_ = runtime::Clock::now();
  }

  // Failed before the files existed: nothing is kept.
  void fail_to_open(const std::exception& e) {
    log()->error("Failed to save audio: {}", e.what());
    end_with(e.what());
  }

  void take(const blocks::Block& b) {
    if (mode_ == Mode::Ended) return;
    if (mode_ == Mode::WaitingForRoom) {
      if (++blocks_waiting_ % opts_.blocks_between_looks != 0 || !room_again()) {
        lost_samples_ += b.size();
        return;
      }
      resume();
    }
    clamped_.resize(b.size());
    pcm_.resize(b.size());
    stored_samples(b, clamped_.data(), pcm_.data());
    try {
      // Both files take the whole block at once.
      write(*f32_, f32_full_, [&](WavWriter& w) { return w.write_f32(std::span<const float>(clamped_)); });
      write(*i16_, i16_full_, [&](WavWriter& w) { return w.write_i16(std::span<const std::int16_t>(pcm_)); });
      samples_ += b.size();
      if (++blocks_ % kFlushBlocks == 0) at_flush();
    } catch (const WavError& e) {
      failed(e.text(), e.code());
    } catch (const core::Error& e) {
      failed(e.text(), 0);
    }
  }

  // After the blocks of one wake: the full buffers they filled go to the files.
  void write_out() {
    if (mode_ != Mode::Saving) return;
    try {
      f32_->write_held();
      i16_->write_held();
    } catch (const WavError& e) {
      failed(e.text(), e.code());
    } catch (const core::Error& e) {
      failed(e.text(), 0);
    }
  }

  // After the last block: the files' data and headers on the disk, then closed.
  runtime::Awaitable<void> finish() {
    if (mode_ == Mode::Ended) co_return;
    for (const auto* w : {f32_.get(), i16_.get()}) {
      if (!w->still_at_path()) {
        files_gone(*w);
        co_return;
      }
    }
    co_await sync_.wait();
    std::optional<WavError> error = sync_.take_failure();
    if (!error) {
      try {
        auto job = [this] {
          f32_->sync();
          i16_->sync();
        };
        auto op = app_->runtime().spawn_blocking(runtime::BlockingKind::Files, job);
        co_await std::move(op);
        f32_->close();
        i16_->close();
      } catch (const WavError& e) {
        error = e;
      } catch (const core::Error& e) {
        error = WavError(e.text(), 0);
      }
    }
    if (error) {
      end_after_failure(error->text());
      co_return;
    }
    log()->info("Saved recordings to: float={}, pcm16={} (samples: {}, frames: {})", f32_->path().string(),
                i16_->path().string(), samples_, blocks_);
    if (failure_) {
      failure_->saved_seconds = i16_->seconds();
      report();
      log()->warn("[SAVE] Recording {} keeps {:.1f} s of audio; {:.1f} s could not be saved", id_,
                  failure_->saved_seconds, static_cast<double>(lost_samples_) / kRate);
    }
    if (i16_->samples() > 0) app_->emit("recording-audio-ready", core::json(id_));
  }

  std::optional<state::SaveFailure> result() const { return failure_; }

 private:
  enum class Mode { Saving, WaitingForRoom, Ended };

  template <class F>
  void write(WavWriter& w, bool& full, F&& put) {
    if (w.is_open() && !put(w) && !full) {
      full = true;
      log()->warn("[SAVE] {} reached the largest size a WAV file can describe; closed it", w.path().string());
    }
  }

  // Every 32 blocks: both files complete on disk as far as the cache goes; whether they are still
  // the recording's; and, every sync period, a sync in the background.
  void at_flush() {
    f32_->flush();
    i16_->flush();
    for (const auto* w : {f32_.get(), i16_.get()})
      if (!w->still_at_path()) return files_gone(*w);
    if (auto e = sync_.take_failure()) throw *e;
    if (failure_) {
      failure_->saved_seconds = i16_->seconds();
      report();
    }
    const auto now = runtime::Clock::now();
    if (now - last_sync_ < opts_.sync_period || sync_.running()) return;
    auto t = std::make_shared<SyncTargets>();
    for (const auto* w : {f32_.get(), i16_.get()})
      if (int fd = w->duplicate_descriptor(); fd >= 0) t->targets.push_back({fd, w->path().string(), false});
    sync_.start(std::move(t));
    last_sync_ = now;
  }

  void failed(const std::string& error, int code) {
    if (no_room(code)) {
      try {
        // What reached the disk stays; both files end on the same whole block, and saving goes on
        // at that end once there is room.
        f32_->keep_what_is_on_disk_and_go_on();
        i16_->keep_what_is_on_disk_and_go_on();
        // A float file closed at the largest size a WAV file can describe holds the rest back no more.
        auto common = f32_->is_open() ? std::min(f32_->samples(), i16_->samples()) : i16_->samples();
        common -= common % kBlock;
        f32_->cut_to(common);
        i16_->cut_to(common);
        mode_ = Mode::WaitingForRoom;
        blocks_waiting_ = 0;
        const double kept = i16_->seconds();
        failure_ = state::SaveFailure{error, kept};
        report();
        log()->error("Failed to save audio: {}", error);
        log()->error("[SAVE] Recording {} keeps {:.1f} s of audio; saving goes on once the disk has room again", id_,
                     kept);
        app_->emit(
            "recording-save-failed",
            core::json{{"recordingId", id_}, {"error", error}, {"savedSeconds", kept}, {"waitingForRoom", true}});
        return;
      } catch (const core::Error& e) {
        log()->error("[SAVE] Could not cut the audio files of {} back to what they hold: {}", id_, e.what());
      }
    }
    log()->error("Failed to save audio: {}", error);
    end_after_failure(error);
  }

  // Saving ends for good: the files keep the whole blocks both hold at their paths.
  void end_after_failure(const std::string& error) {
    f32_->close_quietly();
    i16_->close_quietly();
    double kept = i16_->seconds();
    try {
      kept = cut_to_common_blocks(f32_->path(), i16_->path()).seconds();
    } catch (const std::exception& e) {
      log()->error("[SAVE] Could not cut the audio files of {} to the same length: {}", id_, e.what());
    }
    failure_ = state::SaveFailure{error, kept};
    end_with(error);
  }

  void end_with(const std::string& error) {
    mode_ = Mode::Ended;
    if (!failure_) failure_ = state::SaveFailure{error, 0};
    report();
    log()->error("[SAVE] Recording {} keeps {:.1f} s of audio; nothing after that is saved", id_,
                 failure_->saved_seconds);
    app_->emit("recording-save-failed", core::json{{"recordingId", id_},
                                                   {"error", error},
                                                   {"savedSeconds", failure_->saved_seconds},
                                                   {"waitingForRoom", false}});
  }

  // A cleaner or the user removed (or moved) the recording's files: what is written from here
  // would go to files nobody can open.
  void files_gone(const WavWriter& w) {
    const std::string error = "Failed to save " + w.path().string() + ": the file was deleted or moved away";
    log()->error("Failed to save audio: {}", error);
    end_after_failure(error);
  }

  bool room_again() const {
    const auto room = i16_->room();
    return room && *room >= opts_.resume_room;
  }

  void resume() {
    mode_ = Mode::Saving;
    const double lost = static_cast<double>(lost_samples_) / kRate;
    log()->info("[SAVE] The disk has room again: saving recording {} goes on ({:.1f} s were not saved)", id_, lost);
    app_->emit("recording-save-resumed",
               core::json{{"recordingId", id_}, {"savedSeconds", i16_->seconds()}, {"lostSeconds", lost}});
  }

  void report() {
    if (opts_.failure) opts_.failure->set(failure_);
  }

  core::AppHandle app_;
  std::string id_;
  SaveOptions opts_;
  BackgroundSync sync_;
  std::unique_ptr<WavWriter> f32_, i16_;
  bool f32_full_ = false, i16_full_ = false;
  Mode mode_ = Mode::Saving;
  std::optional<state::SaveFailure> failure_;
  std::uint64_t samples_ = 0, blocks_ = 0, blocks_waiting_ = 0, lost_samples_ = 0;
  runtime::TimePoint last_sync_{};
  std::vector<float> clamped_;
  std::vector<std::int16_t> pcm_;
};

}  // namespace

runtime::Awaitable<std::optional<state::SaveFailure>> save_audio_to_wav(blocks::BlockReceiver save_mixed,
                                                                        std::string session_id, fs::path app_data,
                                                                        core::AppHandle app, SaveOptions opts) {
  // Aborted by the teardown, the writers close as they go: what was written stays described by
  // the headers.
  Saving saving(app, session_id, std::move(opts));
  try {
    saving.open(app_data);
  } catch (const std::exception& e) {
    saving.fail_to_open(e);
    co_return saving.result();
  }
  // Written half a second at a time: the task wakes once per 24000 samples, or at the end.
  save_mixed.wake_at(24000, [](const blocks::Block& b) { return b.size(); });
  for (;;) {
    auto b = co_await save_mixed.recv();
    if (!b) break;
    if (!b->empty()) saving.take(*b);
    // The rest of what woke the task, then its writes.
    blocks::Block more;
    while (save_mixed.try_recv(more) == runtime::RecvStatus::Item)
      if (!more.empty()) saving.take(more);
    saving.write_out();
  }
  co_await saving.finish();
  co_return saving.result();
}

}  // namespace audio::wav
