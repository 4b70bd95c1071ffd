// The workspace API's GraphQL client: lists the signed-in user's workspaces and creates and
// completes multi-part uploads. Every request carries the token store's access token and goes to
// the production or staging endpoint of the configuration. Each failure throws core::Error with
// the text the page sees.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace auth::graphql {

struct Workspace {
  std::int64_t id = 0;
  std::string name;
  std::string segment_identifier;
};

struct CreateUploadResponse {
  std::string upload_id;
  std::int64_t call_id = 0;
  std::vector<std::string> upload_part_urls;  // presigned: never logged
  std::int64_t chunk_size = 0;
};

core::json to_json(const Workspace& w);
core::json to_json(const CreateUploadResponse& r);

runtime::Awaitable<std::vector<Workspace>> get_workspaces(core::AppHandle app, bool use_staging);
runtime::Awaitable<CreateUploadResponse> create_upload(core::AppHandle app, std::string filename, std::int64_t filesize,
                                                       std::string workspace_id, bool use_staging);
runtime::Awaitable<bool> complete_upload(core::AppHandle app, std::int64_t call_id, std::string upload_id,
                                         std::vector<std::string> etags, std::string workspace_id, bool use_staging);

}  // namespace auth::graphql
