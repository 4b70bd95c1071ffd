// The recording process on a private PulseAudio server: CPU and wake-ups of this program and of
// the sound server while a recording runs with the local transcription service streaming and no
// speech model, next to two floors measured in the same run:
// - the recording floor: two `parecord` recording the same two sources (the default sink's
//   monitor and the microphone) at the program's 100 ms fragments into WAV files;
// - the same-work floor: the same work done plainly. Two `parecord` at 100 ms fragments write the
//   program's two files (48 kHz mono, one 32-bit float, one 16-bit; the sound server downmixes
//   the monitor), and one plain thread streams the same audio messages to the same in-process
//   service over a blocking WebSocket: every half second one message of 8000 samples at 16 kHz
//   for each source, resampled and written by the program's own functions, so the floor does the
//   stream's work itself and none of the program's plumbing. It leaves out the mix of the two
//   sources and the levels (a few operations a sample), so it is a little below the real work.
//   Beside them a plain thread fdatasyncs both files every 2 s, as the program syncs its own:
//   no recording that a power cut must not take whole can skip that.
// The lower bound: parecord records and writes files as plainly as it can be done, and the stream
// to the service is work it does not do at all, so no recording that also streams can cost less
// than the parecord floor plus the stream's own threads (the plain stream and the service, timed
// per thread); that sum is set against the goal on the medians, as the goal is, and is free of the
// sound server's noise in the same-work phase.
// In every phase `paplay` plays a tone sweep into the speakers and another into the microphone's
// sink, so all record sound, not silence. Phases are interleaved (their order turns every round);
// ranges and medians are printed with the ratios beside the goal.
// Last figures (3 x 30 s pinned to three cores of the shared 15-core machine, one-minute load 3-15):
// against the same-work floor 1.17-1.20x, 1.30-1.37x and 1.09-1.36x round by round in three runs
// (together 1.83%, 1.87% and 2.03% of one core against 1.54%, 1.44% and 1.86% on the medians), at
// 87-94 wake-ups a second; before, 1.51-1.61x (2.47% against 1.55%) at 115-166. The floors move
// with the machine's load as much as the program does, so a single run says little. A fragment
// reached the threads after the sound server's main loop in two or three pieces (some of a handful
// of samples), each of which woke them; now each record stream hands on what a pass of the loop
// brought once, a microphone at 48 kHz goes from there straight to the mixer's queue, and system
// audio is cut, resampled, levelled and chunked in the tap's callback, without the producer's and
// the consumer's hops. A timed wait is now one timer wait that the wake cancels, so a mixer wake
// (ten a second for the level meter) no longer also wakes the second worker for a cancelled
// timer: in one session, 3 x 30 s each, the program took 0.90% of one core (runtime threads
// 0.67-0.68%) at 73-79 wake-ups a second, against 1.07-1.17% (runtime threads 0.82-0.93%) at
// 91-114 before; against the same-work floor 1.01-1.25x (median 1.21x) round by round, before
// 1.14-1.50x (median 1.20x), the floor itself moving by a tenth of a point between the two runs.
// What is left above the floor is on the runtime's workers: the mix and the files themselves.
// Then the per-sample work went four or eight samples at a time where it keeps the same arithmetic
// bit for bit (the 48 kHz system-audio resampler, its level and limiter, the clamped and 16-bit
// forms of the mix), the mix limiter's running gain, minimum and sum stay in registers, a
// microphone callback counts its sound without the whole statistics, and the save task writes a
// wake's full 8 KB buffers to each file in one call (36 writes a second before; an 8 KB write
// costs this disk about 720 us per MB, a 96 KB one 270). Alone, a tick of the mixer went from 19.2
// to 15.7 us and a system-audio block in the tap's callback from 4.7-5.0 to 3.1 us. In one session,
// 3 x 30 s each, median one-minute load 5-17: against the same-work floor 0.91-1.07x round by
// round (0.98x on the medians: 1.97% against 2.02%), 0.82-0.97x (0.90x: 1.93% against 2.15%) and
// 1.00-1.09x (1.03x: 1.90% against 1.84%), the program's runtime threads 0.93-1.04% against 0.71-0.81% for
// the plain stream and the service; the build before, in the same session, 0.96-1.27x (1.10x),
// 1.13-1.29x (1.23x) and 1.09-1.27x (1.14x), its runtime threads 0.74-1.18%. The rest above the
// floor is the mix and its files (with the syncs' writeback, on the files pool, whose threads
// share the runtime's name) and the runtime's wake-ups: 42-46 a second on its threads against
// 22-29 for the service alone, about 16 a second of them one worker waking the other (13 through
// the reactor's interrupt, which Asio's scheduler uses whenever it queues a handler while the
// other worker waits in the reactor).
// Usage: recording_bench [seconds per phase, default 30] [rounds, default 3] [program-only]
// ("program-only" skips the parecord phases, for a long run that watches resident memory).
#include "audio/dsp/dsp.h"
#include "audio/fsm/session.h"
#include "audio/platform/audio_platform.h"
#include "audio/pulse_server.h"
#include "audio/transcription_client/json_number.h"
#include "dispatch/dispatch.h"
#include "lib/allocator.h"
#include "lib/run.h"
#include "median.h"
#include "support/spawn.h"
#include "support/test_app.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono;

using bench::median;

namespace {

// utime + stime in seconds from a stat file of /proc (a process's or one thread's).
double stat_cpu(const std::filesystem::path& stat) {
  std::ifstream f(stat);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of a live process.
double proc_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// The machine's load average over the last minute.
double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

double rss_mb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Context switches of every thread of `pid` (voluntary and not), by thread name: each one is a
// wake-up. Threads that ended are left out.
std::map<std::string, double> wakeups_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string name;
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        out[name] += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

// Time on a CPU in seconds from a thread's schedstat (nanoseconds, where stat counts 10 ms ticks).
double schedstat_cpu(const std::filesystem::path& schedstat) {
  std::ifstream f(schedstat);
  double ns = 0;
  f >> ns;
  return ns / 1e9;
}

// CPU seconds of every thread of this process, by thread name (threads of one name added up).
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    out[name] += schedstat_cpu(task.path() / "schedstat");
  }
  return out;
}

double wakeups(pid_t pid) {
  double n = 0;
  for (const auto& [name, w] : wakeups_by_thread(pid)) n += w;
  return n;
}

using testsupport::spawn;

void stop(pid_t p) {
  if (p <= 0) return;
  kill(p, SIGINT);
  int st = 0;
  waitpid(p, &st, 0);
}

// What one phase measured: % of one core and wake-ups per second.
struct Sample {
  double own = 0, server = 0, own_wakes = 0, server_wakes = 0;
};

// CPU and wake-ups of `pids` and of the sound server over `seconds`; `during` runs meanwhile.
template <class F>
Sample measure(const std::vector<pid_t>& pids, pid_t server, double seconds, F during) {
  auto cpu = [&] {
    double c = 0;
    for (pid_t p : pids) c += proc_cpu(p);
    return c;
  };
  auto wakes = [&] {
    double w = 0;
    for (pid_t p : pids) w += wakeups(p);
    return w;
  };
  const double c0 = cpu(), w0 = wakes(), s0 = proc_cpu(server), sw0 = wakeups(server);
  during();
  return {(cpu() - c0) / seconds * 100, (proc_cpu(server) - s0) / seconds * 100, (wakes() - w0) / seconds,
          (wakeups(server) - sw0) / seconds};
}

void wait_seconds(double s) { std::this_thread::sleep_for(duration<double>(s)); }

// Plays a tone sweep into the speakers and another into the microphone's sink, as long as a phase.
struct Players {
  pid_t spk = -1, mic = -1;
  Players(const std::string& dir) {
    spk = spawn({"paplay", "-d", "spk", dir + "/play_spk.wav"});
    mic = spawn({"paplay", "-d", "micsink", dir + "/play_mic.wav"});
  }
  ~Players() {
    stop(spk);
    stop(mic);
  }
};

// One parecord at the program's 100 ms fragments writing a 48 kHz WAV file.
pid_t parecord(const char* source, const char* format, const char* channels, const std::string& file) {
  return spawn({"parecord", "-d", source, "--file-format=wav", std::string("--format=") + format, "--rate=48000",
                std::string("--channels=") + channels, "--latency-msec=100", file});
}

// Two parecord on the same sources as the recording, at its 100 ms fragments, writing WAV files.
Sample reference(const testsupport::PulseServer& ps, double seconds) {
  const auto dir = ps.dir().string();
  Players play(dir);
  pid_t a = parecord("spk.monitor", "float32le", "2", dir + "/ref_spk.wav");
  pid_t b = parecord("testmic", "float32le", "1", dir + "/ref_mic.wav");
  wait_seconds(seconds * 0.1);  // past the streams' start
  auto out = measure({a, b}, ps.pid(), seconds, [&] { wait_seconds(seconds); });
  stop(a);
  stop(b);
  std::filesystem::remove(dir + "/ref_spk.wav");
  std::filesystem::remove(dir + "/ref_mic.wav");
  return out;
}

// The samples of a 16-bit WAV file as sox writes it, downmixed to mono by the channels' mean.
std::vector<float> read_wav_mono(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  unsigned channels = 1;
  std::vector<float> out;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt ") channels = std::max(1u, u16(at + 10));
    if (id == "data") {
      const std::size_t frames = std::min(size, bytes.size() - at - 8) / 2 / channels;
      out.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c)
          sum += static_cast<float>(static_cast<std::int16_t>(u16(at + 8 + 2 * (i * channels + c)))) / 32768.0f;
        out[i] = sum / static_cast<float>(channels);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// The audio stream done plainly: one thread with a blocking WebSocket to the in-process service
// that sends, every half second, each source's next 8000 samples at 16 kHz as the program's audio
// message (the same keys and numbers), resampled from 48 kHz in 100 ms blocks as the program
// does, and reads what the service answers. Its thread is named "plain-stream".
class PlainStream {
 public:
  PlainStream(const std::vector<float>& mic, const std::vector<float>& spk) : audio_{&mic, &spk} {
    thread_ = std::thread([this] { run(); });
  }
  ~PlainStream() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::size_t messages() const { return messages_; }
  const std::string& error() const { return error_; }

 private:
  void run() {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    pthread_setname_np(pthread_self(), "plain-stream");
    try {
      boost::asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      tcp::resolver resolver(io);
      boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", "8765"));
      ws.auto_fragment(false);
      ws.write_buffer_bytes(256u << 10);
      ws.handshake("127.0.0.1:8765", "/transcribe");
      ws.text(true);
      const std::string session = "\"plain-stream-floor\"";
      ws.write(boost::asio::buffer(R"({"format":"json-f32","rate_hz":16000,"session_id":)" + session +
                                   R"(,"sources":["mic","speaker"],"type":"start"})"));
      const char* names[2] = {"mic", "speaker"};
      std::uint64_t seq[2] = {0, 0}, offset[2] = {0, 0};
      std::size_t pos = 0;
      auto next = steady_clock::now();
      std::unique_lock lock(m_);
      for (;;) {
        next += 500ms;
        if (cv_.wait_until(lock, next, [this] { return stop_; })) break;
        for (int s = 0; s < 2; ++s) {
          const auto& in = *audio_[s];
          std::vector<float> frame;
          for (int b = 0; b < 5; ++b) {
            std::vector<float> block(4800);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = in[(pos + 4800 * b + i) % in.size()];
            const auto out = audio::dsp::resample_with_aa(block, 48000, 16000);
            frame.insert(frame.end(), out.begin(), out.end());
          }
          std::string msg = R"({"data":[)";
          for (std::size_t i = 0; i < frame.size(); ++i) {
            if (i) msg += ',';
            audio::transcription_client::append_json_number(msg, static_cast<double>(frame[i]));
          }
          msg += R"(],"rate_hz":16000,"seq":)" + std::to_string(seq[s]++) + R"(,"session_id":)" + session +
                 R"(,"source":")" + names[s] + R"(","t0_sec":)";
          audio::transcription_client::append_json_number(
              msg, static_cast<double>(static_cast<float>(offset[s]) / 16000.0f));
          msg += R"(,"t1_sec":)";
          offset[s] += frame.size();
          audio::transcription_client::append_json_number(
              msg, static_cast<double>(static_cast<float>(offset[s]) / 16000.0f));
          msg += R"(,"type":"audio"})";
          ws.write(boost::asio::buffer(msg));
          ++messages_;
        }
        pos += 24000;
        while (ws.next_layer().available() > 0) {
          beast::flat_buffer reply;
          ws.read(reply);
        }
      }
      lock.unlock();
      ws.write(boost::asio::buffer(R"({"op":"eos","session_id":)" + session + R"(,"type":"control"})"));
      for (;;) {  // the service answers the rest and closes
        beast::flat_buffer reply;
        beast::error_code ec;
        ws.read(reply, ec);
        if (ec) break;
      }
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  const std::vector<float>* audio_[2];
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<std::size_t> messages_{0};
  std::string error_;
  std::thread thread_;
};

// Both of the same-work floor's files synced every 2 s (the program's sync period) by one plain
// thread named "plain-sync", as long as it lives.
class PlainSync {
 public:
  explicit PlainSync(const std::vector<std::string>& files) {
    for (const auto& f : files) fds_.push_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "plain-sync");
      std::unique_lock lock(m_);
      while (!cv_.wait_for(lock, 2s, [this] { return stop_; }))
        for (int fd : fds_)
          if (fd >= 0) ::fdatasync(fd);
    });
  }
  ~PlainSync() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// What the same-work floor measured, and how its own CPU divides between its parts.
struct SameWork {
  Sample total;       // both parecord, the plain stream's thread and the service's workers
  double files = 0;   // both parecord, % of one core
  double stream = 0;  // the plain stream's thread
  double service = 0; // the runtime workers, where the service reads the messages
  double sync = 0;    // the plain sync's thread
  double stream_wakes = 0, service_wakes = 0;  // wake-ups a second of the plain stream and the service
};

// Two parecord writing the program's two files and the plain stream to the in-process service.
SameWork same_work(const testsupport::PulseServer& ps, double seconds, const std::vector<float>& mic,
                   const std::vector<float>& spk) {
  const auto dir = ps.dir().string();
  Players play(dir);
  pid_t a = parecord("testmic", "float32le", "1", dir + "/same_f32.wav");
  pid_t b = parecord("spk.monitor", "s16le", "1", dir + "/same_i16.wav");
  SameWork out;
  {
    PlainStream stream(mic, spk);
    wait_seconds(seconds * 0.1);  // past the streams' start
    PlainSync sync({dir + "/same_f32.wav", dir + "/same_i16.wav"});
    const auto threads0 = cpu_by_thread();
    const auto wakes0 = wakeups_by_thread(getpid());
    const double files0 = proc_cpu(a) + proc_cpu(b);
    const auto t0 = steady_clock::now();
    out.total = measure({a, b}, ps.pid(), seconds, [&] { wait_seconds(seconds); });
    const double elapsed = duration<double>(steady_clock::now() - t0).count();
    const auto threads1 = cpu_by_thread();
    const auto wakes1 = wakeups_by_thread(getpid());
    auto woke = [&](const char* name) {
      return wakes0.count(name) && wakes1.count(name) ? (wakes1.at(name) - wakes0.at(name)) / elapsed : 0.0;
    };
    out.stream_wakes = woke("plain-stream");
    out.service_wakes = woke("ostrel-runtime");
    out.total.own_wakes += out.stream_wakes + out.service_wakes + woke("plain-sync");
    auto delta = [&](const char* name) {
      const auto before = threads0.find(name), after = threads1.find(name);
      return before == threads0.end() || after == threads1.end() ? 0.0 : (after->second - before->second) / elapsed * 100;
    };
    out.files = (proc_cpu(a) + proc_cpu(b) - files0) / elapsed * 100;
    out.stream = delta("plain-stream");
    out.service = delta("ostrel-runtime");
    out.sync = delta("plain-sync");
    // Only the floor's own parts count: this process's other threads (idle between recordings) are left out.
    out.total.own = out.files + out.stream + out.service + out.sync;
    if (!stream.error().empty() || stream.messages() == 0)
      std::fprintf(stderr, "the plain stream failed: %s\n", stream.error().c_str());
  }
  stop(a);
  stop(b);
  std::filesystem::remove(dir + "/same_f32.wav");
  std::filesystem::remove(dir + "/same_i16.wav");
  return out;
}

std::string range(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, *lo, *hi, bench::median(v));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool with_reference = !(argc > 3 && std::string(argv[3]) == "program-only");
  // The allocator as the program sets it at its start (the bench builds the program without its
  // entry point); the plain stream in this process shares it.
  ostrel::tune_allocator();
  testsupport::PulseServer ps;
  if (!ps.ok()) {
    std::fprintf(stderr, "no private PulseAudio server\n");
    return 1;
  }
  ps.pactl("set-sink-volume spk 100%");
  // The sound both phases record: sweeps long enough for one phase and its start.
  const auto dir = ps.dir().string();
  const auto length = std::to_string(static_cast<int>(seconds * 1.2 + 15));
  for (auto [file, channels, sweep] : {std::tuple{"/play_spk.wav", "2", "200-2000"}, {"/play_mic.wav", "1", "300-3000"}}) {
    const pid_t p = spawn({"sox", "-n", "-r", "48000", "-c", channels, "-b", "16", dir + file, "synth", length, "sine",
                           sweep, "vol", "0.3"});
    int st = 0;
    if (p <= 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "sox could not make the sound to play\n");
      return 1;
    }
  }
  const auto mic_audio = read_wav_mono(dir + "/play_mic.wav"), spk_audio = read_wav_mono(dir + "/play_spk.wav");
  if (mic_audio.size() < 48000 || spk_audio.size() < 48000) {
    std::fprintf(stderr, "could not read the sound to play\n");
    return 1;
  }
  testsupport::TestApp t;
  setenv("APPDATA", (t.dir.path() / "db").c_str(), 1);
  ostrel::setup(t.app, audio::fsm::make_session_machine);
  dispatch::Dispatcher d(t.app);
  ostrel::register_commands(d);
  auto call = [&](const std::string& name, core::json args) {
    std::promise<dispatch::Reply> p;
    d.dispatch_or_reject({name, std::move(args), "main", [&](dispatch::Reply r) { p.set_value(std::move(r)); }});
    return p.get_future().get();
  };

  std::vector<double> own, own_server, own_wakes, own_server_wakes, ref, ref_server, ref_wakes, ref_server_wakes,
      together, ref_together, ratios, rss_growth, same, same_server, same_wakes, same_together, same_files, same_stream,
      same_service, same_sync, same_stream_wakes, same_service_wakes, same_ratios, work_ratios, stream_alone, allowances, bound_ratios;
  std::map<std::string, std::vector<double>> group_wakes, group_cpu;
  std::vector<double> loads;
  long long first_levels_ms = 0, stop_ms = 0;
  double rss_first = 0, rss_last = 0, rss_low = 1e9, rss_high = 0;
  auto program_phase = [&](int round) {
    Players play(dir);
    const int levels_before = t.shell->count("audio-levels");
    const auto t0 = steady_clock::now();
    auto started = call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    if (!started.ok) {
      std::fprintf(stderr, "start failed: %s\n", started.error.c_str());
      std::exit(1);
    }
    t.shell->wait_for("audio-levels", 10s, levels_before + 1);
    first_levels_ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    wait_seconds(seconds * 0.1);  // past the start
    const double m0 = rss_mb();
    if (round == 0) rss_first = m0;
    const auto groups0 = wakeups_by_thread(getpid());
    const auto cpu0 = cpu_by_thread();
    const auto g0 = steady_clock::now();
    auto r = measure({getpid()}, ps.pid(), seconds, [&] {
      // The fake shell keeps every event it is given; a real shell keeps none, so the bench lets them go.
      const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
      while (steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<steady_clock::duration>(1s, until - steady_clock::now()));
        t.shell->clear();
        const double now_mb = rss_mb();
        rss_low = std::min(rss_low, now_mb);
        rss_high = std::max(rss_high, now_mb);
      }
    });
    const double g_seconds = duration<double>(steady_clock::now() - g0).count();
    for (const auto& [name, w] : wakeups_by_thread(getpid()))
      if (auto it = groups0.find(name); it != groups0.end()) group_wakes[name].push_back((w - it->second) / g_seconds);
    for (const auto& [name, c] : cpu_by_thread())
      if (auto it = cpu0.find(name); it != cpu0.end()) group_cpu[name].push_back((c - it->second) / g_seconds * 100);
    own.push_back(r.own);
    own_server.push_back(r.server);
    own_wakes.push_back(r.own_wakes);
    own_server_wakes.push_back(r.server_wakes);
    together.push_back(r.own + r.server);
    rss_last = rss_mb();
    rss_growth.push_back(rss_last - m0);
    const auto s1 = steady_clock::now();
    call("stop_recording", core::json::object());
    stop_ms = duration_cast<milliseconds>(steady_clock::now() - s1).count();
    wait_seconds(1);  // ids have a resolution of one second
  };
  auto reference_phase = [&] {
    auto r = reference(ps, seconds);
    ref.push_back(r.own);
    ref_server.push_back(r.server);
    ref_wakes.push_back(r.own_wakes);
    ref_server_wakes.push_back(r.server_wakes);
    ref_together.push_back(r.own + r.server);
  };
  auto same_work_phase = [&] {
    auto r = same_work(ps, seconds, mic_audio, spk_audio);
    same.push_back(r.total.own);
    same_server.push_back(r.total.server);
    same_wakes.push_back(r.total.own_wakes);
    same_together.push_back(r.total.own + r.total.server);
    same_files.push_back(r.files);
    same_stream.push_back(r.stream);
    same_service.push_back(r.service);
    same_sync.push_back(r.sync);
    same_stream_wakes.push_back(r.stream_wakes);
    same_service_wakes.push_back(r.service_wakes);
  };
  if (with_reference) {
    // A short recording first: it starts the in-process service that the same-work floor streams to.
    call("start_recording", {{"micMuted", false}, {"speakerMuted", false}});
    wait_seconds(2);
    call("stop_recording", core::json::object());
    wait_seconds(1);
  }
  for (int round = 0; round < rounds; ++round) {
    if (!with_reference) {
      program_phase(round);
      continue;
    }
    // The three phases in an order that turns every round, so that each comes first, second and last.
    for (int k = 0; k < 3; ++k) {
      loads.push_back(load_average());
      switch ((round + k) % 3) {
        case 0: program_phase(round); break;
        case 1: reference_phase(); break;
        default: same_work_phase(); break;
      }
    }
    ratios.push_back(ref_together.back() > 0 ? together.back() / ref_together.back() : 0.0);
    same_ratios.push_back(same_together.back() > 0 ? together.back() / same_together.back() : 0.0);
    work_ratios.push_back(ref_together.back() > 0 ? same_together.back() / ref_together.back() : 0.0);
    stream_alone.push_back(same_stream.back() + same_service.back());
    allowances.push_back(0.2 * ref_together.back());
    bound_ratios.push_back(ref_together.back() > 0 ? (ref_together.back() + stream_alone.back()) / ref_together.back()
                                                   : 0.0);
  }
  const double program = median(together), floor = median(ref_together), same_floor = median(same_together);
  std::printf("phases              %d x %.0f s each, the program and both floors interleaved, sound played into both sources\n",
              rounds, seconds);
  if (!loads.empty())
    std::printf("machine load        %s (one-minute load average at each phase's start, %u cores)\n",
                range(loads, "%.1f-%.1f (median %.1f)").c_str(), std::thread::hardware_concurrency());
  std::printf("program             %s%% of one core, sound server %s%%, together %s%%\n",
              range(own, "%.2f-%.2f (median %.2f)").c_str(), range(own_server, "%.2f-%.2f (median %.2f)").c_str(),
              range(together, "%.2f-%.2f (median %.2f)").c_str());
  std::printf("program wake-ups    %s per second, sound server %s\n", range(own_wakes, "%.0f-%.0f (median %.0f)").c_str(),
              range(own_server_wakes, "%.0f-%.0f (median %.0f)").c_str());
  std::string by_thread;
  for (const auto& [name, v] : group_wakes)
    if (median(v) >= 0.5) by_thread += " " + name + " " + range(v, "%.0f-%.0f") + ",";
  if (!by_thread.empty()) by_thread.pop_back();
  std::printf("  by thread name   %s (threads of one name added up)\n", by_thread.c_str());
  std::string cpu_by_name;
  for (const auto& [name, v] : group_cpu)
    if (median(v) >= 0.005) cpu_by_name += " " + name + " " + range(v, "%.2f-%.2f") + ",";
  if (!cpu_by_name.empty()) cpu_by_name.pop_back();
  std::printf("program CPU by thread%s (%% of one core, threads of one name added up)\n", cpu_by_name.c_str());
  if (with_reference) {
    std::printf("2 x parecord 100 ms %s%% of one core, sound server %s%%, together %s%%\n",
                range(ref, "%.2f-%.2f (median %.2f)").c_str(), range(ref_server, "%.2f-%.2f (median %.2f)").c_str(),
                range(ref_together, "%.2f-%.2f (median %.2f)").c_str());
    std::printf("parecord wake-ups   %s per second, sound server %s\n", range(ref_wakes, "%.0f-%.0f (median %.0f)").c_str(),
                range(ref_server_wakes, "%.0f-%.0f (median %.0f)").c_str());
    std::printf(
        "same-work floor     %s%% of one core (parecord files %s, plain stream %s, service %s, sync every 2 s "
        "%s), sound server %s%%, together %s%%\n",
        range(same, "%.2f-%.2f (median %.2f)").c_str(), range(same_files, "%.2f-%.2f").c_str(),
        range(same_stream, "%.2f-%.2f").c_str(), range(same_service, "%.2f-%.2f").c_str(),
        range(same_sync, "%.2f-%.2f").c_str(), range(same_server, "%.2f-%.2f (median %.2f)").c_str(),
        range(same_together, "%.2f-%.2f (median %.2f)").c_str());
    std::printf("same-work wake-ups  %s per second (parecord, plain stream, service and sync; plain stream %s, "
                "service's runtime threads %s)\n",
                range(same_wakes, "%.0f-%.0f (median %.0f)").c_str(), range(same_stream_wakes, "%.0f-%.0f").c_str(),
                range(same_service_wakes, "%.0f-%.0f").c_str());
    std::printf("ratio               %s x the parecord floor, round by round (goal: at most 1.20x at the same "
                "100 ms fragments: %s)\n",
                range(ratios, "%.2f-%.2f (median %.2f)").c_str(), floor > 0 && program / floor <= 1.2 ? "met" : "not met");
    std::printf("same-work ratio     %s x the same-work floor, round by round (against the same 1.20x: %s)\n",
                range(same_ratios, "%.2f-%.2f (median %.2f)").c_str(),
                same_floor > 0 && program / same_floor <= 1.2 ? "met" : "not met");
    // Whether the goal is within reach at all: the same work done plainly against the parecord floor.
    std::printf("same-work/parecord  %s x, round by round (the same work done plainly %s the 1.20x goal)\n",
                range(work_ratios, "%.2f-%.2f (median %.2f)").c_str(),
                floor > 0 && same_floor / floor <= 1.2 ? "meets" : "already misses");
    std::printf("the gap             ours - parecord floor = %.2f points (medians), of which the work itself "
                "(same-work - parecord floor: the stream and the program's files) %.2f and the program's own "
                "overhead (ours - same-work) %.2f\n",
                program - floor, same_floor - floor, program - same_floor);
    // Whether any implementation could meet the ratio goal: the stream's own cost against what the
    // goal allows beyond the parecord floor, judged on the medians as the goal is.
    const double bound = floor > 0 ? (floor + median(stream_alone)) / floor : 0.0;
    std::printf("stream alone        %s points of one core (the plain stream's thread and the service's), against "
                "the 1.20x goal's allowance of %s points beyond the parecord floor (0.2 x that floor), round by round\n",
                range(stream_alone, "%.2f-%.2f (median %.2f)").c_str(), range(allowances, "%.2f-%.2f (median %.2f)").c_str());
    std::printf("lower bound         %.2f x the parecord floor (medians; %s round by round): the parecord floor plus "
                "the stream alone, what any recording that also streams to the service costs at least; %s\n",
                bound, range(bound_ratios, "%.2f-%.2f").c_str(),
                bound > 1.2 ? "above 1.20x, so the ratio goal cannot be met on this machine"
                            : "within 1.20x, so the ratio goal is within reach");
    const bool server_over = median(ref_server) >= 1.0;
    std::printf("absolute goal       together at most 1.00%% of one core: %s (median %.2f%%); the sound server "
                "alone takes %s%% for two parecord at 100 ms fragments, %s\n",
                program <= 1.0 ? "met" : "not met", program, range(ref_server, "%.2f-%.2f (median %.2f)").c_str(),
                server_over ? "at least 1.00% by itself, so this goal cannot be met at these fragments"
                            : "below 1.00%");
  } else {
    std::printf("2 x parecord        not measured (program-only)\n");
  }
  std::printf("resident memory     %.1f MB at the first recording's start, %.1f MB at the last one's end\n", rss_first,
              rss_last);
  std::printf("resident range      %.1f to %.1f MB while recording (past each start)\n", rss_low, rss_high);
  if (seconds >= 3600)
    std::printf("resident growth     %.1f MB over %.0f s recorded (median), measured\n", median(rss_growth), seconds);
  else
    std::printf("resident growth     %.1f MB per %.0f s recorded (median), %.1f MB per hour if it went on linearly "
                "(extrapolated from this run, not measured over an hour)\n",
                median(rss_growth), seconds, median(rss_growth) * 3600 / seconds);
  std::printf("start to levels     %lld ms, stop answered in %lld ms (last round)\n", first_levels_ms, stop_ms);
  audio::platform::set_default_host(nullptr);
  return 0;
}
