// The message reader against the full JSON reading it stands in for: on every text, cut into
// pieces anywhere, it gives the kind, samples and source of the JSON tree, bit for bit.
#include "core/json.h"
#include "transcription/audio_message.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

using transcription::server::read_text_message;
using transcription::server::TextMessage;
using transcription::server::TextMessageReader;

namespace {

// What the service took from a text read whole as a JSON tree.
TextMessage read_as_tree(const std::string& text) {
  TextMessage r;
  // The last argument turns exceptions off: a text that is not JSON gives a discarded value
  // instead.
  const auto j = core::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // A bare ping is not valid JSON, so it can only be recognised here, and only exactly: "ping "
    // with a space is NotJson, and the quoted string is valid JSON and so becomes Other.
    r.kind = text == "ping" ? TextMessage::Ping : TextMessage::NotJson;
    return r;
  }
  // Other is the answer for valid JSON that fits no known message, and each early return below
  // leaves it in place.
  r.kind = TextMessage::Other;
  if (!j.is_object()) return r;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return r;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "start") r.kind = TextMessage::Start;
  if (t == "control") {
    const auto op = j.find("op");
    if (op != j.end() && op->is_string() && op->get_ref<const std::string&>() == "eos") r.kind = TextMessage::Eos;
  }
  if (t == "audio") {
    const auto data = j.find("data");
    // Without an array in data, an audio message stays Other, with no samples and an empty source.
    if (data == j.end() || !data->is_array()) return r;
    r.kind = TextMessage::Audio;
    // Entries that are not numbers are skipped, not replaced by zero: [0.5,"x",-0.5] gives two
    // samples. Numbers are read as double and then narrowed to float, and the reader has to arrive
    // at the same rounding.
    for (const auto& v : *data)
      if (v.is_number()) r.samples.push_back(static_cast<float>(v.get<double>()));
    const auto src = j.find("source");
    // A missing source and one that is not a string, such as 7 or null, both become "mixed".
    r.source = src != j.end() && src->is_string() ? src->get<std::string>() : "mixed";
  }
  return r;
}

// Comparing bit patterns is stricter than comparing floats: 0.0 equals -0.0 as a float, but their
// sign bits differ, and the reader must keep the sign.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), 4 * v.size());
  return out;
}

// Reads `text` in pieces cut at `cuts` (ascending offsets).
TextMessage read_in_pieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  TextMessageReader r;
  std::size_t at = 0;
  // A cut is an offset into the whole text, so the piece runs from the last cut to this one: a cut
  // at 3 feeds "pin" and then "g" of "ping". A cut at 0 feeds an empty piece first, and no cuts at
  // all feed the text in one go.
  for (std::size_t c : cuts) {
    r.feed(std::string_view(text).substr(at, c - at));
    at = c;
  }
  r.feed(std::string_view(text).substr(at));
  return r.finish();
}

void expect_same(const std::string& text, const TextMessage& got) {
  const auto want = read_as_tree(text);
  // Stops this function only, so samples of different kinds are not compared; the calling loop
  // goes on.
  ASSERT_EQ(got.kind, want.kind) << text;
  EXPECT_EQ(got.source, want.source) << text;
  EXPECT_EQ(bits(got.samples), bits(want.samples)) << text;
  // The tree reading does not fill in size, so it is checked against the text itself: all bytes
  // count, also those of a text that is not JSON.
  EXPECT_EQ(got.size, text.size());
}

}  // namespace

TEST(TextMessageReader, AgreesWithTheJsonTree) {
  const std::vector<std::string> cases = {
      // The client's own forms.
      R"({"data":[0.1,-0.25,1e-3,3.0E+2,0,-0,12,-7],"rate_hz":16000,"seq":3,"session_id":"s","source":"mic","t0_sec":0.0,"t1_sec":0.5,"type":"audio"})",
      R"({"data":[null,0.10000000149011612,null],"source":"speaker","type":"audio"})",
      R"({"format":"json-f32","rate_hz":16000,"session_id":null,"sources":["mic","speaker"],"type":"start"})",
      R"({"op":"eos","session_id":"abc","type":"control"})",
      // Every other order and spacing of the same keys.
      R"( {"type" : "audio", "source":"mic" ,"data":[ 1 , 2.5e-1 ]} )",
      R"({"type":"audio","data":[]})",
      R"({"type":"audio","source":"mic","data":[0.5,"x",-0.5,true,false,{"a":[1]},[2,3],null]})",
      R"({"type":"audio","data":"nope","source":"mic"})",
      R"({"type":"audio","source":7,"data":[1]})",
      R"({"type":"audio","data":[1],"nested":{"type":"start","data":[9],"source":"speaker"}})",
      // The last of duplicate keys wins.
      R"({"data":[1],"data":[2,3],"type":"audio"})",
      R"({"data":[1],"data":5,"type":"audio"})",
      R"({"type":"start","type":"audio","data":[1],"source":"mic","source":null})",
      R"({"type":"control","op":"eos","op":"stop"})",
      // Escapes, Unicode and a byte-order mark.
      "\xEF\xBB\xBF{\"type\":\"audio\",\"data\":[1]}",
      R"({"\u0074ype":"\u0061udio","d\u0061ta":[1],"source":"m\u0069c"})",
      R"({"type":"audio","data":[1],"source":"\ud83d\ude00 \u00e9 \" \\ \/ \b\f\n\r\t"})",
      "{\"type\":\"audio\",\"data\":[1],\"source\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
      R"({"type":"audio","data":[1],"source":"\ud83d"})",
      R"({"type":"audio","data":[1],"source":"\ude00"})",
      R"({"type":"audio","data":[1],"source":"\ud83dx"})",
      R"({"type":"audio","data":[1],"source":"\x"})",
      "{\"type\":\"audio\",\"data\":[1],\"source\":\"\xC0\xAF\"}",
      "{\"type\":\"audio\",\"data\":[1],\"source\":\"\xED\xA0\x80\"}",
      "{\"type\":\"audio\",\"data\":[1],\"source\":\"\xF4\x90\x80\x80\"}",
      "{\"type\":\"audio\",\"data\":[1],\"source\":\"a\tb\"}",
      "\xEF\xBB{\"type\":\"start\"}",
      // Numbers at the edges of the grammar and of a double's range.
      R"({"type":"audio","data":[0.30000001192092896,1.401298464324817e-45,3.4028234663852886e38,1e39]})",
      R"({"type":"audio","data":[18446744073709551617,-9223372036854775809,123456789012345678901234567890]})",
      R"({"type":"audio","data":[1e-400,-1e-400,1e-310,-0.0,-0,0e5,-0E-0]})",
      R"({"type":"audio","data":[1e400]})",
      R"({"type":"audio","data":[1],"seq":1e400})",
      R"({"type":"audio","data":[01]})",
      R"({"type":"audio","data":[1.]})",
      R"({"type":"audio","data":[.5]})",
      R"({"type":"audio","data":[+1]})",
      R"({"type":"audio","data":[-]})",
      R"({"type":"audio","data":[1e]})",
      R"({"type":"audio","data":[1e+]})",
      R"({"type":"audio","data":[0x1]})",
      R"({"type":"audio","data":[NaN,Infinity]})",
      // Shapes that are not an audio message, or not JSON.
      R"({"type":"control","op":"stop"})",
      R"({"type":"bogus"})",
      R"({"no":"type"})",
      R"({"type":null,"data":[1]})",
      R"(["type","audio"])",
      R"("ping")",
      "ping", "PING", "ping ", "not json", "", " ", "5", "-", "nul", "nulll", "truefalse", "{}", "[]", "[1,]", "{,}",
      R"({"data":[1],})",
      R"({"data":[1],"type":"audio"}x)",
      R"({"data":[1],"type":"audio"}{})",
      R"({"data":[1,2)",
      R"({"data" [1],"type":"audio"})",
      R"({"data":[1];"type":"audio"})",
      R"({"type":"audio","data":[1],"source":"mic"])",
      R"({"type":"audio","data":[1]]})",
      R"({"type":"start",)",
      R"({"type":"start)",
      R"({"type":"start"}  )",
      "{\"type\":\"start\"}\n\t\r",
      "{\"type\":\"start\"}\v",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    expect_same(text, read_text_message(text));
    // Cut into pieces at every offset: the same reading.
    for (std::size_t cut = 1; cut < text.size(); ++cut) expect_same(text, read_in_pieces(text, {cut}));
  }
}

TEST(TextMessageReader, MutatedClientMessagesAgreeWithTheJsonTree) {
  // Bytes changed, dropped or repeated in the client's own messages: whatever the text becomes,
  // the reading is the tree's.
  const std::string alphabet = "{}[]\",:.-+eE0123456789 \\u\xC3\xA9tfnaxyz";
  const std::vector<std::string> seeds = {
      R"({"data":[0.10000000149011612,-0.25,null,3],"rate_hz":16000,"seq":0,"session_id":"id","source":"mic","t0_sec":0.0,"t1_sec":0.5,"type":"audio"})",
      R"({"format":"json-f32","rate_hz":16000,"session_id":null,"sources":["mic","speaker"],"type":"start"})",
      R"({"op":"eos","session_id":"abc","type":"control"})",
  };
  // The fixed seed makes the same 20000 texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An edit can leave the text empty, and the remainder by its size just below would then divide
    // by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        // The alphabet is picked from byte by byte, so half of its two-byte character can land
        // alone and make the text invalid UTF-8. Quotes, brackets and digits are there to break or
        // shift the structure.
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // Drops one to three bytes, fewer at the end of the text, where erase stops by itself.
        case 1: text.erase(at, 1 + rng() % 3); break;
        // Repeats one to four bytes in front of themselves: two bytes taken at the start of 16000
        // give 1616000.
        default: text.insert(at, text.substr(at, 1 + rng() % 4)); break;
      }
    }
    SCOPED_TRACE(text);
    // The cut lies between 0 and the last byte, so the first piece can be empty while the second
    // has at least one byte, unless the text itself is empty.
    const std::size_t cut = text.empty() ? 0 : rng() % text.size();
    expect_same(text, read_in_pieces(text, {cut}));
    // One differing text is enough; without this stop, a single fault could report thousands of
    // them.
    if (HasFailure()) return;
  }
}

TEST(TextMessageReader, ClientNumbersReadBackExactly) {
  // Every float written in its shortest form reads back as the same float.
  std::string text = R"({"data":[)";
  std::vector<float> sent;
  // Steps through bit patterns instead of values: positive floats are ordered like their bits, so
  // this runs from 2^-11, about 0.0005, to just below 1. The odd step varies the low bits of the
  // fraction as well, which gives numbers with many digits.
  for (std::uint32_t b = 0x3a000000; b < 0x3f800000; b += 0x00012345) {
    float f;
    std::memcpy(&f, &b, 4);
    for (float v : {f, -f}) {
      if (!sent.empty()) text += ',';
      char buf[32];
      // The cast picks the shortest form of the double, not of the float: 0.1f is written as
      // 0.10000000149011612, as in the client's messages above. to_chars writes no terminating
      // zero, so the text is appended up to end.
      const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v)).ptr;
      text.append(buf, end);
      sent.push_back(v);
    }
  }
  text += R"(],"source":"speaker","type":"audio"})";
  const auto m = read_text_message(text);
  ASSERT_EQ(m.kind, TextMessage::Audio);
  // Plain float equality will do here, as the values sent contain neither a zero nor a NaN.
  EXPECT_EQ(m.samples, sent);
  EXPECT_EQ(m.source, "speaker");
  // The same in the 64 KB pieces that the connection hands on.
  std::vector<std::size_t> cuts;
  for (std::size_t c = 65536; c < text.size(); c += 65536) cuts.push_back(c);
  EXPECT_EQ(read_in_pieces(text, cuts).samples, sent);
}

TEST(TextMessageReader, KeepsOnlyTheHeadOfALongMessage) {
  // The type stands in front of one MiB of padding, so the message is far longer than what is kept
  // of it and the reader still has to follow the long string to its closing brace.
  std::string text = R"({"type":"start","pad":")" + std::string(1 << 20, 'x') + "\"}";
  const auto m = read_text_message(text);
  EXPECT_EQ(m.kind, TextMessage::Start);
  // The size counts the whole message, although head holds only its first kHeadBytes bytes.
  EXPECT_EQ(m.size, text.size());
  EXPECT_EQ(m.head, text.substr(0, TextMessageReader::kHeadBytes));
}
