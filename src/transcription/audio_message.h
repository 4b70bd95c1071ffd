// The audio messages of the streaming client, read without building a JSON tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcription::server {

struct AudioMessage {
  std::vector<float> samples;  // the numbers of "data", each as a 32-bit float
  std::string source;          // "source", or "mixed" when it is missing or not a text
};

// Reads a message of the form the client writes, {"data":[numbers...],<other keys>}, whose
// "type" is "audio". Empty for anything else (another form, another type, a value the full JSON
// reader would treat differently): the caller then reads the message as a whole, so both paths
// give the same samples.
std::optional<AudioMessage> read_audio_message(std::string_view text);

}  // namespace transcription::server
