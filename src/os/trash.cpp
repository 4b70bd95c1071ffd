/*
 * Moves a path through GIO's trash call and turns a failure into an exception, copying the
 * GError's text before the error is freed.
 */
#include "os/trash.h"

#include "core/error.h"

#include <gio/gio.h>

#include <string>

namespace os {

void move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  const bool moved = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (moved) return;
  const std::string why = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  throw core::Error(why);
}

}  // namespace os
