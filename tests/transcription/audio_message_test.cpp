// The audio-message reader against the full JSON reading it stands in for: whenever it answers,
// the samples and source are those of the JSON tree, bit for bit.
#include "core/json.h"
#include "transcription/audio_message.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>

using transcription::server::read_audio_message;

namespace {

// What the server takes from an audio message read as a JSON tree.
struct TreeReading {
  bool audio = false;
  std::vector<float> samples;
  std::string source;
};

TreeReading read_as_tree(const std::string& text) {
  TreeReading r;
  const auto j = core::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get<std::string>() != "audio") return r;
  const auto data = j.find("data");
  if (data == j.end() || !data->is_array()) return r;
  r.audio = true;
  for (const auto& v : *data)
    if (v.is_number()) r.samples.push_back(static_cast<float>(v.get<double>()));
  const auto src = j.find("source");
  r.source = src != j.end() && src->is_string() ? src->get<std::string>() : "mixed";
  return r;
}

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace

TEST(AudioMessage, AgreesWithTheJsonTree) {
  struct Case {
    std::string text;
    bool fast;  // the reader answers (otherwise the tree is read)
  };
  const std::vector<Case> cases = {
      {R"({"data":[0.1,-0.25,1e-3,3.0E+2,0,-0,12,-7],"session_id":"s","source":"mic","t0_sec":0.0,"t1_sec":0.5,"type":"audio"})", true},
      {R"({"data":[],"source":"speaker","type":"audio"})", true},
      {R"({"data":[0.30000001192092896,1.401298464324817e-45,3.4028234663852886e38],"type":"audio"})", true},
      {R"({"data":[18446744073709551617,-9223372036854775809,123456789012345678901234567890],"type":"audio"})", true},
      {R"({"data":[1],"source":7,"type":"audio"})", true},
      {R"({"data":[1],"type":"audio","source":"mic","extra":{"a":[1,2]}})", true},
      // Forms it leaves to the tree.
      {R"({"data":[1,"x",null,2],"source":"mic","type":"audio"})", false},
      {R"({"data":[1e400],"type":"audio"})", false},
      {R"({"data":[1e-400],"type":"audio"})", false},
      {R"({"data":[01],"type":"audio"})", false},
      {R"({"data":[1.],"type":"audio"})", false},
      {R"({"data":[.5],"type":"audio"})", false},
      {R"({"data":[+1],"type":"audio"})", false},
      {R"({"data":[1, 2],"type":"audio"})", false},
      {R"({"data":[1],"data":[2],"type":"audio"})", false},
      {R"({"data":[1],"type":"start"})", false},
      {R"({"data":[1]})", false},
      {R"({"data":[1],})", false},
      {R"({"data":[1],"type":"audio"}x)", false},
      {R"({"data":[1,2)", false},
      {R"( {"data":[1],"type":"audio"})", false},
      {R"({"type":"audio","data":[1]})", false},
      {"ping", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto fast = read_audio_message(c.text);
    ASSERT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    const auto tree = read_as_tree(c.text);
    ASSERT_TRUE(tree.audio);
    EXPECT_EQ(fast->source, tree.source);
    ASSERT_EQ(fast->samples.size(), tree.samples.size());
    for (std::size_t i = 0; i < tree.samples.size(); ++i) EXPECT_EQ(bits(fast->samples[i]), bits(tree.samples[i])) << i;
  }
}

TEST(AudioMessage, ClientNumbersReadBackExactly) {
  // Every float written in its shortest form reads back as the same float through both readers.
  std::string text = R"({"data":[)";
  std::vector<float> sent;
  for (std::uint32_t b = 0x3a000000; b < 0x3f800000; b += 0x00012345) {
    float f;
    std::memcpy(&f, &b, 4);
    for (float v : {f, -f}) {
      if (!sent.empty()) text += ',';
      char buf[32];
      const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v)).ptr;
      text.append(buf, end);
      sent.push_back(v);
    }
  }
  text += R"(],"source":"speaker","type":"audio"})";
  const auto fast = read_audio_message(text);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->samples, sent);
  EXPECT_EQ(fast->samples, read_as_tree(text).samples);
}
