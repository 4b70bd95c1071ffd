// The route watchers of a recording: default output changes (reported to the page) and default
// input changes (reported and answered by a microphone rebuild).
#pragma once

#include "audio/blocks/blocks.h"
#include "core/app.h"
#include "runtime/runtime.h"

namespace audio::routes {

runtime::Awaitable<void> speaker_watcher(core::AppHandle app, blocks::Flag is_recording, blocks::Flag shutting_down,
                                         runtime::Duration period = std::chrono::seconds(1));
runtime::Awaitable<void> mic_route_watcher(core::AppHandle app, blocks::Flag is_recording, blocks::Flag shutting_down,
                                           runtime::Duration period = std::chrono::milliseconds(800));

}  // namespace audio::routes
