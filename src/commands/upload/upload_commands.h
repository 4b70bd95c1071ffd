// The page's `upload_recording` command: the arguments decoded before anything runs, then the
// cloud module's upload of the recording over the given workspace API.
#pragma once

#include "cloud/upload.h"
#include "dispatch/table.h"

namespace commands::upload {

// `upload_recording` over `api`.
dispatch::CommandTable upload_commands(::cloud::UploadApi api);

}  // namespace commands::upload
