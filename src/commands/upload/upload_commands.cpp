/*
 * Builds the table for a single asynchronous command: its handler decodes the arguments and
 * returns a body, which awaits the upload once it is run.
 */
#include "commands/upload/upload_commands.h"

#include "core/json.h"
#include "dispatch/dispatch.h"

namespace commands::upload {

using core::json;
using ::cloud::upload_recording;
using ::cloud::UploadApi;

dispatch::CommandTable upload_commands(UploadApi api) {
  return {dispatch::Command::async("upload_recording", [api](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto file_path = a.get<std::string>("filePath");
    auto workspace_id = a.get<std::string>("workspaceId");
    auto title = a.opt<std::string>("title");
    auto staging = a.get<bool>("useStaging");
    // Everything is captured by value, since the body runs after the handler has returned and
    // cannot use `a`.
    return [app = a.app(), api, file_path, workspace_id, title, staging]() -> runtime::Awaitable<json> {
      auto op = upload_recording(app, api, file_path, workspace_id, title, staging);
      co_return co_await std::move(op);
    };
  })};
}

}  // namespace commands::upload
