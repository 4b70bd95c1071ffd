// The library commands (listing, search, one recording, create, update, the notes alone, delete,
// which moves the recording's folder to the desktop trash, favourite, repair) and the two
// audio-file commands.
#pragma once

#include "core/app.h"
#include "db/database.h"
#include "dispatch/dispatch.h"

#include <optional>
#include <string>

namespace dispatch {
template <>
struct Decoder<db::Recording> {
  static db::Recording decode(const json& v);
};
}  // namespace dispatch

namespace commands::db {

dispatch::CommandTable db_commands();

// Finds the audio file of a recording: the stored path when it exists inside the recording's
// folder, else the first of the known file names present there (`recorder::settle_audio_path`,
// which has the row name it, or none while it waits for its removal). Empty when there is none. Throws core::Error with the resolver's text when the app data folder cannot
// be resolved.
runtime::Awaitable<std::optional<std::string>> find_audio(core::AppHandle app, std::shared_ptr<::db::Database> db,
                                                          std::string recording_id);

}  // namespace commands::db
