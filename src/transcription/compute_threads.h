// The speech engine's compute threads run on OpenMP (through ggml), whose threads spin before they
// sleep whenever they wait: between the engine's steps within a recognition, and after it. With
// libgomp's default of 300,000 rounds at every wait, four threads stay busy long after the short
// steps of a small model. A spin of 10,000 rounds keeps recognition as fast (measured beside the
// default and a passive wait by bench/speech_cpu_bench) and spends a third less CPU with the
// tests' tiny model; a passive wait spends less still but slows recognition by 5-10%.
#pragma once

namespace transcription {

// libgomp reads its settings only as it loads, before `main`; so, unless the user set the spin or
// the wait policy, this starts the program once more (the same process and arguments) with the
// shorter spin, and in the started program takes the setting out of the environment again, so
// that child programs (the language model's runner) keep their own default. Call it first in
// `main`; when starting anew fails, the program goes on with libgomp's default.
void bound_compute_thread_spin(char** argv);

}  // namespace transcription
