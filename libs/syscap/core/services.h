// The capture services the library runs on: the shareable content (the displays one can capture),
// a stream with a screen output and an audio output, and the audio sample buffers it delivers.
// On Linux the PulseAudio back-end provides them (displays are sinks, audio is a sink's monitor);
// tests use the fake back-end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace syscap {

// An error with a domain, a code and a description, as the library and its back-ends raise them.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;
  // The full text, e.g. Error Domain=SCK Code=-3 "Timed out getting shareable content".
  std::string text() const;
};

template <class T>
using Outcome = std::variant<T, Error>;

struct Display {
  std::uint32_t id = 0;
  std::string name;          // the back-end's name for it (a PulseAudio sink)
  std::string audio_source;  // what a capture of this display records (the sink's monitor)
};

struct ShareableContent {
  std::vector<Display> displays;            // in the back-end's order, possibly none
  std::optional<std::uint32_t> main_display;  // the main display's id, when there is one
};

struct ContentQuery {
  bool exclude_desktop_windows = false;
  bool on_screen_windows_only = true;
};

struct ContentFilter {
  Display display;  // the whole display; no application or window left out
};

struct StreamConfiguration {
  bool captures_audio = false;
  int sample_rate = 48000;
  int channel_count = 2;
  bool excludes_current_process_audio = false;
  int width = 0, height = 0;
  std::int64_t min_frame_interval_value = 0;
  std::int32_t min_frame_interval_timescale = 0;
  int queue_depth = 3;
};

enum class OutputType : std::int64_t { screen = 0, audio = 1 };

// A serial queue on which a stream delivers one kind of buffer, one at a time; the back-end runs
// the deliveries on a thread of that name.
struct DispatchQueue {
  std::string label;
};

// Format flags of an audio stream description.
inline constexpr std::uint32_t kFormatIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatIsNonInterleaved = 1u << 5;

struct AudioStreamDescription {
  std::uint32_t format_flags = 0;
  std::uint32_t channels_per_frame = 0;
};

// The data of a sample buffer: the pointer at offset 0, the length of the contiguous run there and
// the total length, in bytes; a non-zero status means the data could not be reached.
struct SampleData {
  int status = 0;
  const void* pointer = nullptr;
  std::size_t contiguous_length = 0;
  std::size_t total_length = 0;
};

// What the audio handler may read of one sample buffer; absent parts are empty.
struct SampleBufferView {
  bool has_format_description = true;
  std::int64_t num_samples = 0;  // frames, for audio
  std::optional<AudioStreamDescription> description;
  std::optional<SampleData> data;
};

// Receives a stream's sample buffers, one at a time on the queue given for each output type.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample_buffer(std::int64_t type, const SampleBufferView& buffer) = 0;
};

// Told when a stream that had started ends on its own (the server went away, the device vanished).
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void did_stop_with_error(const Error& error) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Registers `output` for buffers of `type`, delivered on `queue`. `output` must outlive the
  // stream's capture.
  virtual std::optional<Error> add_output(StreamOutput& output, OutputType type, const DispatchQueue& queue) = 0;
  // Starts capture and waits at most `ready_limit` for the stream to run or fail.
  virtual std::optional<Error> start_capture(std::chrono::milliseconds ready_limit) = 0;
  // Stops capture; when it returns no output or delegate call of this stream is running or will
  // run again.
  virtual void stop_capture() = 0;
};

class CaptureServices {
 public:
  virtual ~CaptureServices() = default;
  // Calls `done` once, on any thread (possibly before returning), with the content or an error.
  using ContentHandler = std::function<void(std::optional<ShareableContent>, std::optional<Error>)>;
  virtual void get_shareable_content(const ContentQuery& query, ContentHandler done) = 0;
  // `delegate` must outlive the stream's capture.
  virtual std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                                StreamDelegate& delegate) = 0;
};

}  // namespace syscap
