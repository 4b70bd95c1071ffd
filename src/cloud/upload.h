// `upload_recording`: a recording's WAV converted to AAC in an M4A beside it (ffmpeg), a
// multi-part upload created through the workspace API, the parts sent to their presigned
// addresses at most five at a time with "upload-progress" after each stored part, and the upload
// completed with the parts' ETags in part order. "upload-progress" carries the share of parts
// stored so far, whichever part ended.
#pragma once

// The recording upload uses `auth::graphql::create_upload` and `complete_upload` as functions.

#include "core/app.h"
#include "runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

inline constexpr std::size_t kPartsInFlight = 5;
// A part has no time limit of its own: it fails as stalled only once nothing of it has moved for
// this long (its bytes may sit in socket buffers for minutes on a slow link while they still go).
inline constexpr std::chrono::seconds kPartStallLimit{60};

// What the workspace API answers for a new upload.
struct UploadPlan {
  std::string upload_id;
  std::int64_t call_id = 0;
  std::vector<std::string> part_urls;  // presigned: never logged, never in an error text
  std::int64_t chunk_size = 0;
};

// The workspace API's two upload operations (the GraphQL client, or a stand-in in tests).
struct UploadApi {
  std::function<runtime::Awaitable<UploadPlan>(core::AppHandle app, std::string filename, std::int64_t filesize,
                                               std::string workspace_id, bool staging)>
      create_upload;
  std::function<runtime::Awaitable<bool>(core::AppHandle app, std::int64_t call_id, std::string upload_id,
                                         std::vector<std::string> etags, std::string workspace_id, bool staging)>
      complete_upload;
};

// The M4A beside `wav` ("m4a" in place of its extension), written by ffmpeg into a private file
// that replaces the M4A once complete (an earlier M4A stays when the conversion fails). Blocking;
// throws core::Error with the converter's text.
std::filesystem::path convert_to_m4a(const std::filesystem::path& wav);

// The WAV file a page may upload: a ".wav" inside the recordings folder (symlinks resolved).
// Throws core::Error otherwise.
std::filesystem::path accepted_wav(const std::filesystem::path& recordings_dir, const std::string& file_path);

// The name sent to the service: the title with every character that is not a letter, a digit, a
// space, "-" or "_" replaced by "_", plus ".m4a"; without a title the M4A file's own name.
std::string upload_file_name(const std::optional<std::string>& title, const std::filesystem::path& m4a);

// Throws core::Error unless the plan's parts cover every byte of a file of `size` bytes.
void check_plan(const UploadPlan& plan, std::uint64_t size);

struct PartResult {
  std::size_t index = 0;
  std::string etag;  // exactly as the storage service sent it
};

// Sends the parts, at most kPartsInFlight at a time in index order, each to its end; `stored`
// runs after each stored part (part number from 1), `sent` (when given) with the bytes of all parts
// that storage has acknowledged so far, as they go (a stored part counts whole). A part fails once nothing of it has moved for `stall_limit`.
// Returns the results in part order, or throws core::Error with the first failure to finish.
// Blocking.
std::vector<PartResult> send_parts(const std::string& data, const UploadPlan& plan,
                                   const std::function<void(std::size_t number, const std::string& etag)>& stored,
                                   const std::function<void(std::uint64_t sent)>& sent = {},
                                   std::chrono::seconds stall_limit = kPartStallLimit);

// The whole command; returns the call id as decimal text, only once every byte of the M4A was
// stored. A second upload of a recording while one runs fails with "An upload of this recording is
// already running".
runtime::Awaitable<std::string> upload_recording(core::AppHandle app, UploadApi api, std::string file_path,
                                                 std::string workspace_id, std::optional<std::string> title,
                                                 bool use_staging);

// The workspace API's GraphQL client (auth::graphql) as an UploadApi.
UploadApi graphql_api();

}  // namespace cloud
