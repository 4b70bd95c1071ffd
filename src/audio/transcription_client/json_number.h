// JSON text of doubles for the audio stream, written straight into the message being built.
#pragma once

#include <string>

namespace audio::transcription_client {

// Appends `v` as the shortest decimal text that reads back to the same double, laid out as the
// JSON library writes doubles: fixed notation while the decimal point falls between 4 places
// before the first digit and 15 places after it, an integral value keeping ".0" (1 is written
// 1.0), otherwise d.ddde±XX. The bytes equal the library's wherever its digits are the shortest.
// A non-finite value is written null.
void append_json_number(std::string& out, double v);

}  // namespace audio::transcription_client
