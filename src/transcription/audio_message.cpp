#include "transcription/audio_message.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace transcription::server {

namespace {

// Decoded text kept of a string: enough for every key and value the service compares or logs.
constexpr std::size_t kKeptString = 64;

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number-grammar positions: after '-', in the integer digits, after a leading '0', after '.', in
// the fraction, after 'e', after the exponent's sign, in the exponent.
enum : int { NMinus, NInt, NZero, NDot, NFrac, NExp, NExpSign, NExpDigits };
bool number_may_end(int st) { return st == NInt || st == NZero || st == NFrac || st == NExpDigits; }

// For a number that a double cannot hold: true when it is too large (the JSON reader refuses the
// whole text), false when it is too small (it reads as zero).
bool too_large(std::string_view n) {
  std::size_t i = n[0] == '-' ? 1 : 0;
  long magnitude = 0;
  bool found = false;
  std::size_t int_digits = 0;
  for (; i < n.size() && digit(static_cast<unsigned char>(n[i])); ++i)
    if (int_digits > 0 || n[i] != '0') ++int_digits;
  if (int_digits > 0) {
    magnitude = static_cast<long>(std::min<std::size_t>(int_digits, 1000000)) - 1;
    found = true;
  }
  if (i < n.size() && n[i] == '.') {
    long at = 0;
    for (++i; i < n.size() && digit(static_cast<unsigned char>(n[i])); ++i, ++at)
      if (!found && n[i] != '0') {
        magnitude = -std::min(at, 1000000L) - 1;
        found = true;
      }
  }
  long exp = 0;
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    const bool neg = i < n.size() && n[i] == '-';
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    for (; i < n.size(); ++i) exp = std::min(exp * 10 + (n[i] - '0'), 100000000L);
    if (neg) exp = -exp;
  }
  return found && magnitude + exp > 0;
}

// The end of the number of the JSON grammar that starts at b, read no further than e: where its
// last digit ends, or nullptr when what starts there is no number (or only the start of one).
const char* json_number_end(const char* b, const char* e) {
  auto digits = [&](const char* s) {
    while (s < e && digit(static_cast<unsigned char>(*s))) ++s;
    return s;
  };
  const char* s = b;
  if (s < e && *s == '-') ++s;
  if (s == e) return nullptr;
  if (*s == '0') ++s;
  else if (digit(static_cast<unsigned char>(*s))) s = digits(s);
  else return nullptr;
  if (s < e && *s == '.') {
    if (++s == e || !digit(static_cast<unsigned char>(*s))) return nullptr;
    s = digits(s);
  }
  if (s < e && (*s == 'e' || *s == 'E')) {
    if (++s < e && (*s == '+' || *s == '-')) ++s;
    if (s == e || !digit(static_cast<unsigned char>(*s))) return nullptr;
    s = digits(s);
  }
  return s;
}

}  // namespace

void TextMessageReader::feed(std::string_view piece) {
  size_ += piece.size();
  if (head_.size() < kHeadBytes) head_.append(piece.substr(0, kHeadBytes - head_.size()));
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    if (st_ == St::Error) return;
    // Inside the root's "data" array the samples are read a whole number at a time.
    if (in_data_ && stack_.size() == 2 && (st_ == St::Value || st_ == St::ValueOrEnd || st_ == St::Next)) {
      p = samples_run(p, end);
      if (p == end || st_ == St::Error) return;
    }
    byte(static_cast<unsigned char>(*p++));
  }
}

// Reads the numbers of the "data" array from [p, end) as long as each one ends inside the piece,
// with their separators; returns where the byte-by-byte reading takes over: at anything else, at a
// number the piece's end may cut, or at one that breaks the grammar, which that reading then
// refuses alike. A number is read as far as the grammar goes, as that reading does: what follows
// it must then be a separator or the array's end.
const char* TextMessageReader::samples_run(const char* p, const char* end) {
  for (;;) {
    while (p < end && space(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return p;
    if (st_ == St::Next) {
      if (*p != ',') return p;
      st_ = St::Value;
      ++p;
      continue;
    }
    if (*p != '-' && !digit(static_cast<unsigned char>(*p))) return p;
    const char* q = json_number_end(p, end);
    if (q == nullptr || q == end) return p;
    role_ = Role::Sample;
    if (!number_value(std::string_view(p, static_cast<std::size_t>(q - p)))) return q;
    end_value();
    p = q;
  }
}

void TextMessageReader::byte(unsigned char c) {
  switch (st_) {
    case St::String:
      if (!string_byte(c)) return;
      return;
    case St::Number: {
      int next = -1;
      switch (num_st_) {
        case NMinus: next = c == '0' ? NZero : digit(c) ? NInt : -1; break;
        case NInt: next = digit(c) ? NInt : c == '.' ? NDot : (c == 'e' || c == 'E') ? NExp : -2; break;
        case NZero: next = c == '.' ? NDot : (c == 'e' || c == 'E') ? NExp : -2; break;
        case NDot: next = digit(c) ? NFrac : -1; break;
        case NFrac: next = digit(c) ? NFrac : (c == 'e' || c == 'E') ? NExp : -2; break;
        case NExp: next = (c == '+' || c == '-') ? NExpSign : digit(c) ? NExpDigits : -1; break;
        case NExpSign: next = digit(c) ? NExpDigits : -1; break;
        case NExpDigits: next = digit(c) ? NExpDigits : -2; break;
      }
      if (next >= 0) {
        num_st_ = next;
        num_.push_back(static_cast<char>(c));
        return;
      }
      if (next == -1) {
        st_ = St::Error;
        return;
      }
      // The number ended at `c`, which belongs to what follows.
      end_number();
      if (st_ == St::Error) return;
      byte(c);
      return;
    }
    case St::Literal:
      if (c != static_cast<unsigned char>(lit_[lit_at_])) {
        st_ = St::Error;
        return;
      }
      if (lit_[++lit_at_] == '\0') end_value();
      return;
    default: break;
  }
  if (st_ == St::Bom) {
    // A UTF-8 byte-order mark may open the text, as the JSON reader allows.
    if (lit_at_ == 0 && c == 0xEF) {
      lit_at_ = 1;
      return;
    }
    if (lit_at_ == 1 || lit_at_ == 2) {
      if (c != (lit_at_ == 1 ? 0xBB : 0xBF)) {
        st_ = St::Error;
        return;
      }
      if (++lit_at_ == 3) {
        lit_at_ = 0;
        st_ = St::Value;
      }
      return;
    }
    st_ = St::Value;
  }
  if (space(c)) return;
  switch (st_) {
    case St::Value: start_value(c); return;
    case St::ValueOrEnd:
      if (c == ']') {
        stack_.pop_back();
        end_value();
      } else {
        start_value(c);
      }
      return;
    case St::KeyOrEnd:
    case St::Key:
      if (c == '}' && st_ == St::KeyOrEnd) {
        stack_.pop_back();
        end_value();
      } else if (c == '"') {
        role_key_ = true;
        str_.clear();
        str_long_ = false;
        st_ = St::String;
      } else {
        st_ = St::Error;
      }
      return;
    case St::Colon: st_ = c == ':' ? St::Value : St::Error; return;
    case St::Next:
      if (c == ',') st_ = stack_.back() == '{' ? St::Key : St::Value;
      else if ((c == ']' && stack_.back() == '[') || (c == '}' && stack_.back() == '{')) {
        stack_.pop_back();
        end_value();
      } else {
        st_ = St::Error;
      }
      return;
    default: st_ = St::Error; return;
  }
}

void TextMessageReader::start_value(unsigned char c) {
  Role r = Role::None;
  if (stack_.size() == 1 && stack_[0] == '{') r = key_role_;
  else if (stack_.size() == 2 && in_data_) r = Role::Sample;
  role_ = r;
  // The last of duplicate keys wins: a new value replaces what an earlier one gave.
  switch (r) {
    case Role::Type: has_type_ = false; break;
    case Role::Source: has_source_ = false; break;
    case Role::Op: has_op_ = false; break;
    case Role::Data:
      samples_.clear();
      data_array_ = c == '[';
      break;
    default: break;
  }
  switch (c) {
    case '{':
      if (stack_.empty()) root_object_ = true;
      stack_.push_back('{');
      st_ = St::KeyOrEnd;
      return;
    case '[':
      stack_.push_back('[');
      if (r == Role::Data) in_data_ = true;
      st_ = St::ValueOrEnd;
      return;
    case '"':
      role_key_ = false;
      str_.clear();
      str_long_ = false;
      st_ = St::String;
      return;
    case 't': lit_ = "true"; break;
    case 'f': lit_ = "false"; break;
    case 'n': lit_ = "null"; break;
    default:
      if (c == '-' || digit(c)) {
        num_.assign(1, static_cast<char>(c));
        num_st_ = c == '-' ? NMinus : c == '0' ? NZero : NInt;
        st_ = St::Number;
      } else {
        st_ = St::Error;
      }
      return;
  }
  lit_at_ = 1;
  st_ = St::Literal;
}

void TextMessageReader::end_value() {
  if (stack_.size() == 1 && in_data_) in_data_ = false;
  st_ = stack_.empty() ? St::Done : St::Next;
}

void TextMessageReader::end_string() {
  if (role_key_) {
    if (stack_.size() == 1) {
      key_role_ = Role::None;
      if (!str_long_) {
        if (str_ == "type") key_role_ = Role::Type;
        else if (str_ == "data") key_role_ = Role::Data;
        else if (str_ == "source") key_role_ = Role::Source;
        else if (str_ == "op") key_role_ = Role::Op;
      }
    }
    st_ = St::Colon;
    return;
  }
  // A value cut short keeps a text that equals no word the service looks for.
  switch (role_) {
    case Role::Type:
      has_type_ = true;
      type_ = str_long_ ? std::string() : str_;
      break;
    case Role::Source:
      has_source_ = true;
      source_ = str_;
      break;
    case Role::Op:
      has_op_ = true;
      op_ = str_long_ ? std::string() : str_;
      break;
    default: break;
  }
  end_value();
}

void TextMessageReader::end_number() {
  if (number_value(num_)) end_value();
}

// The value of a number the grammar has accepted, kept when it is a sample; false (and the text
// refused) when a double cannot hold it.
bool TextMessageReader::number_value(std::string_view text) {
  double v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  const auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    if (too_large(text)) {
      st_ = St::Error;
      return false;
    }
    v = text[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    st_ = St::Error;
    return false;
  }
  // The JSON reader keeps integers as integers, so "-0" is a plain zero.
  if (v == 0 && text.find_first_of(".eE") == std::string_view::npos) v = 0;
  if (role_ == Role::Sample) samples_.push_back(static_cast<float>(v));
  return true;
}

void TextMessageReader::put_code_point(std::uint32_t cp) {
  char out[4];
  std::size_t n;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (str_.size() + n > kKeptString) str_long_ = true;
  else str_.append(out, n);
}

// One byte inside a string: escapes, UTF-8 sequences and the closing quote. False when the
// string ended or the text is not JSON.
bool TextMessageReader::string_byte(unsigned char c) {
  if (utf8_left_ > 0) {
    if (c < utf8_lo_ || c > utf8_hi_) {
      st_ = St::Error;
      return false;
    }
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    --utf8_left_;
    if (str_.size() < kKeptString) str_.push_back(static_cast<char>(c));
    else str_long_ = true;
    return true;
  }
  if (esc_ == 1) {
    // After a high surrogate only the low one's "\u" may come.
    if (want_low_ && c != 'u') {
      st_ = St::Error;
      return false;
    }
    char out = 0;
    switch (c) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u':
        esc_ = 2;
        hex_ = 0;
        return true;
      default: st_ = St::Error; return false;
    }
    esc_ = 0;
    put_code_point(static_cast<unsigned char>(out));
    return true;
  }
  if (esc_ >= 2) {
    const int h = hex_value(c);
    if (h < 0) {
      st_ = St::Error;
      return false;
    }
    hex_ = hex_ << 4 | static_cast<std::uint32_t>(h);
    if (++esc_ < 6) return true;
    esc_ = 0;
    if (want_low_) {
      if (hex_ < 0xDC00 || hex_ > 0xDFFF) {
        st_ = St::Error;
        return false;
      }
      want_low_ = false;
      put_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (hex_ - 0xDC00));
    } else if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
      want_low_ = true;
      high_surrogate_ = hex_;
    } else if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) {
      st_ = St::Error;
      return false;
    } else {
      put_code_point(hex_);
    }
    return true;
  }
  if (want_low_ && c != '\\') {
    st_ = St::Error;
    return false;
  }
  if (c == '"') {
    end_string();
    return false;
  }
  if (c == '\\') {
    esc_ = 1;
    return true;
  }
  if (c < 0x20) {
    st_ = St::Error;
    return false;
  }
  if (c >= 0x80) {
    // The ranges of well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) utf8_left_ = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left_ = 2;
      if (c == 0xE0) utf8_lo_ = 0xA0;
      if (c == 0xED) utf8_hi_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left_ = 3;
      if (c == 0xF0) utf8_lo_ = 0x90;
      if (c == 0xF4) utf8_hi_ = 0x8F;
    } else {
      st_ = St::Error;
      return false;
    }
  }
  if (str_.size() < kKeptString) str_.push_back(static_cast<char>(c));
  else str_long_ = true;
  return true;
}

TextMessage TextMessageReader::finish() {
  if (st_ == St::Number) {
    if (number_may_end(num_st_)) end_number();
    else st_ = St::Error;
  }
  TextMessage m;
  m.head = std::move(head_);
  m.size = size_;
  if (st_ != St::Done) {
    m.kind = m.size == 4 && m.head == "ping" ? TextMessage::Ping : TextMessage::NotJson;
  } else if (!root_object_ || !has_type_) {
    m.kind = TextMessage::Other;
  } else if (type_ == "start") {
    m.kind = TextMessage::Start;
  } else if (type_ == "audio" && data_array_) {
    m.kind = TextMessage::Audio;
    m.samples = std::move(samples_);
    m.source = has_source_ ? source_ : "mixed";
  } else if (type_ == "control" && has_op_ && op_ == "eos") {
    m.kind = TextMessage::Eos;
  } else {
    m.kind = TextMessage::Other;
  }
  *this = TextMessageReader{};
  return m;
}

TextMessage read_text_message(std::string_view text) {
  TextMessageReader r;
  r.feed(text);
  return r.finish();
}

void BinaryMessageReader::feed(std::string_view piece) {
  std::size_t i = 0;
  while (have_ > 0 && have_ < 4 && i < piece.size()) part_[have_++] = static_cast<unsigned char>(piece[i++]);
  auto put = [&](const unsigned char* b) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    samples_.push_back(f);
  };
  if (have_ == 4) {
    put(part_);
    have_ = 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  for (; i + 4 <= piece.size(); i += 4) put(p + i);
  while (i < piece.size()) part_[have_++] = p[i++];
}

std::vector<float> BinaryMessageReader::finish() {
  std::vector<float> out = std::move(samples_);
  samples_.clear();
  have_ = 0;
  return out;
}

}  // namespace transcription::server
