// The client's text messages, read as their pieces arrive, without keeping the text or building a
// JSON tree: the numbers of an audio message go straight into its samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcription::server {

// What a text message is to the service. The reading agrees with reading the whole text as JSON
// (strict grammar, last of duplicate keys wins) and taking "type", "data", "source" and "op" of
// the root object.
struct TextMessage {
  enum Kind {
    NotJson,  // not JSON (and not "ping")
    Ping,     // the text "ping"
    Start,    // "type" "start"
    Audio,    // "type" "audio" with an array "data"
    Eos,      // "type" "control" with "op" "eos"
    Other,    // JSON of any other shape, type or op
  } kind = NotJson;
  std::vector<float> samples;  // Audio: the numbers of "data" in order, each as a 32-bit float
  std::string source;          // Audio: "source", or "mixed" when it is missing or not a text
  std::string head;            // the message's first bytes (at most kHeadBytes), for the log
  std::size_t size = 0;        // the message's length in bytes
};

class TextMessageReader {
 public:
  static constexpr std::size_t kHeadBytes = 160;
  // The next piece of the message.
  void feed(std::string_view piece);
  // The reading of the whole message; the reader then starts afresh.
  TextMessage finish();

 private:
  enum class St : std::uint8_t {
    Bom,         // at the very start: a byte-order mark may come
    Value,       // a value is due
    ValueOrEnd,  // after '[': a value or ']'
    KeyOrEnd,    // after '{': a key or '}'
    Key,         // after ',' in an object: a key
    Colon,       // after a key
    Next,        // after a value: ',' or the end of the container
    Done,        // the root value is complete: only whitespace may follow
    String,
    Number,
    Literal,
    Error,
  };
  // Which value of the root object the next value (or the current one) is.
  enum class Role : std::uint8_t { None, Key, Type, Source, Op, Data, Sample };

  void byte(unsigned char c);
  const char* samples_run(const char* p, const char* end);
  void start_value(unsigned char c);
  void end_value();
  void end_string();
  void end_number();
  bool number_value(std::string_view text);
  bool string_byte(unsigned char c);
  void put_code_point(std::uint32_t cp);

  St st_ = St::Bom;
  std::vector<char> stack_;  // '{' or '[' per open container
  Role role_ = Role::None;   // of the value being read
  bool role_key_ = false;    // the string being read is a key
  // The string being read: its decoded text while it is short enough to matter.
  std::string str_;
  bool str_long_ = false;
  int esc_ = 0;  // 0: none, 1: after '\', 2..5: reading \u hex digits
  std::uint32_t hex_ = 0;
  std::uint32_t high_surrogate_ = 0;  // waiting for the low half
  bool want_low_ = false;             // a high surrogate was read; '\' 'u' low must follow
  int utf8_left_ = 0;                 // continuation bytes still due
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
  // The number being read, and the grammar position inside it.
  std::string num_;
  int num_st_ = 0;
  // The literal being read.
  const char* lit_ = nullptr;
  std::size_t lit_at_ = 0;
  // Root-object fields seen so far (the last of each wins).
  Role key_role_ = Role::None;  // role of the value after the current key
  bool root_object_ = false;
  bool has_type_ = false, has_source_ = false, has_op_ = false, data_array_ = false;
  bool in_data_ = false;  // inside the root's "data" array
  std::string type_, source_, op_;
  std::vector<float> samples_;
  std::string head_;
  std::size_t size_ = 0;
};

// The reading of a whole text.
TextMessage read_text_message(std::string_view text);

// The samples of a binary message: every complete 4 bytes a little-endian 32-bit float, as the
// pieces arrive; 1 to 3 trailing bytes are ignored.
class BinaryMessageReader {
 public:
  void feed(std::string_view piece);
  std::vector<float> finish();

 private:
  std::vector<float> samples_;
  unsigned char part_[4] = {};
  int have_ = 0;
};

}  // namespace transcription::server
