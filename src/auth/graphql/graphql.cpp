/*
 * Runs three operations of the workspace API: listing workspaces, creating an upload and
 * completing one. Each function waits for an access token, builds a client for this one request
 * and awaits execute_query with a record type that mirrors the answer's data member. The Decoder
 * specialisations turn the JSON into these records, one nesting level per type. The records stay
 * private to this source; callers get the flattened result.
 */
#include "auth/graphql/graphql.h"
#include "auth/graphql/log.h"

#include "auth/graphql/client.h"
#include "auth/graphql/queries.h"
#include "auth/token_store/token_store.h"
#include "core/log.h"

namespace auth::graphql {

namespace {

// The decoder fills the members by position, so both orders must change together: swapping the two
// strings would still compile.
struct OrganizationData {
  std::int64_t id = 0;
  std::string name;
  std::string segment_identifier;
};
// This id belongs to the my_users row; get_workspaces passes on the organization's id instead.
struct UserWorkspace {
  std::int64_t id = 0;
  OrganizationData organization;
};
struct MyUsersResponse {
  std::vector<UserWorkspace> my_users;
};
struct CreateUploadData {
  CreateUploadResponse fields;
};
struct CreateUploadResult {
  CreateUploadData call_create_upload;
};
struct CompleteUploadData {
  bool ok = false;
};
struct CompleteUploadResult {
  CompleteUploadData call_complete_upload;
};

}  // namespace

}  // namespace auth::graphql

namespace dispatch {

using auth::graphql::CompleteUploadData;
using auth::graphql::CompleteUploadResult;
using auth::graphql::CreateUploadData;
using auth::graphql::CreateUploadResult;
using auth::graphql::MyUsersResponse;
using auth::graphql::OrganizationData;
using auth::graphql::UserWorkspace;

// A specialisation belongs to the namespace of its template and must be declared before a use that
// would instantiate it, so these stand ahead of the functions that call execute_query.
template <>
struct Decoder<OrganizationData> {
  static OrganizationData decode(const json& v) {
    return {field<std::int64_t>(v, "id"), field<std::string>(v, "name"), field<std::string>(v, "segment_identifier")};
  }
};
template <>
struct Decoder<UserWorkspace> {
  static UserWorkspace decode(const json& v) {
    return {field<std::int64_t>(v, "id"), field<OrganizationData>(v, "organization")};
  }
};
template <>
struct Decoder<MyUsersResponse> {
  static MyUsersResponse decode(const json& v) { return {field<std::vector<UserWorkspace>>(v, "my_users")}; }
};
template <>
struct Decoder<CreateUploadData> {
  static CreateUploadData decode(const json& v) {
    // The outer braces build CreateUploadData, the inner ones its fields member, again by
    // position.
    return {{field<std::string>(v, "upload_id"), field<std::int64_t>(v, "call_id"),
             field<std::vector<std::string>>(v, "upload_part_urls"), field<std::int64_t>(v, "chunk_size")}};
  }
};
template <>
struct Decoder<CreateUploadResult> {
  static CreateUploadResult decode(const json& v) { return {field<CreateUploadData>(v, "call_create_upload")}; }
};
template <>
struct Decoder<CompleteUploadData> {
  static CompleteUploadData decode(const json& v) { return {field<bool>(v, "ok")}; }
};
template <>
struct Decoder<CompleteUploadResult> {
  static CompleteUploadResult decode(const json& v) { return {field<CompleteUploadData>(v, "call_complete_upload")}; }
};

}  // namespace dispatch

namespace auth::graphql {

core::json to_json(const Workspace& w) {
  return {{"id", w.id}, {"name", w.name}, {"segment_identifier", w.segment_identifier}};
}

// The result holds the presigned addresses, so it must stay out of the log as well.
core::json to_json(const CreateUploadResponse& r) {
  return {{"upload_id", r.upload_id}, {"call_id", r.call_id}, {"upload_part_urls", r.upload_part_urls},
          {"chunk_size", r.chunk_size}};
}

runtime::Awaitable<std::vector<Workspace>> get_workspaces(core::AppHandle app, bool use_staging) {
  log()->info("[GraphQL] Fetching workspaces (staging: {})", use_staging);
  auto token_op = token_store::get_access_token(app);
  std::string token = co_await std::move(token_op);
  log()->info("[GraphQL] Got access token");
  // No organization key is given, so the request goes out without the x-ostrel-organization-key
  // header.
  GraphQLClient client(app, std::move(token), std::nullopt, use_staging);
  auto op = client.execute_query<MyUsersResponse>(kMyUsersQuery, kMyUsersOperation, SortedJson::object());
  MyUsersResponse r = co_await std::move(op);
  std::vector<Workspace> out;
  // A row with id 7 whose organization has id 3 becomes a workspace with id 3. Rows keep the
  // server's order, and repeated organizations are not merged.
  for (const auto& u : r.my_users)
    out.push_back({u.organization.id, u.organization.name, u.organization.segment_identifier});
  log()->info("[GraphQL] Got {} workspaces", out.size());
  co_return out;
}

runtime::Awaitable<CreateUploadResponse> create_upload(core::AppHandle app, std::string filename, std::int64_t filesize,
                                                       std::string workspace_id, bool use_staging) {
  auto token_op = token_store::get_access_token(app);
  std::string token = co_await std::move(token_op);
  GraphQLClient client(app, std::move(token), std::move(workspace_id), use_staging);
  // Has to come before execute_query, which would otherwise log the start of the raw answer as
  // soon as it arrives.
  client.keep_answer_out_of_logs();
  // nlohmann reads a list of pairs that start with a string as an object, so this gives
  // {"in":{"filename":…,"filesize":…,"in_mobile_app":false}}. The workspace is not among the
  // variables; it travels in the organization header.
  SortedJson vars = {{"in", {{"filename", filename}, {"filesize", filesize}, {"in_mobile_app", false}}}};
  auto op = client.execute_query<CreateUploadResult>(kCreateUploadQuery, kCreateUploadOperation, std::move(vars));
  CreateUploadResult r = co_await std::move(op);
  co_return std::move(r.call_create_upload.fields);
}

runtime::Awaitable<bool> complete_upload(core::AppHandle app, std::int64_t call_id, std::string upload_id,
                                         std::vector<std::string> etags, std::string workspace_id, bool use_staging) {
  auto token_op = token_store::get_access_token(app);
  std::string token = co_await std::move(token_op);
  GraphQLClient client(app, std::move(token), std::move(workspace_id), use_staging);
  // The etags are sent as a JSON array in the caller's order.
  SortedJson vars = {{"in", {{"call_id", call_id}, {"etags", etags}, {"upload_id", upload_id}}}};
  auto op = client.execute_query<CompleteUploadResult>(kCompleteUploadQuery, kCompleteUploadOperation, std::move(vars));
  CompleteUploadResult r = co_await std::move(op);
  // False is the server's own verdict and comes back as a value; a failed request or an answer
  // that does not decode throws.
  co_return r.call_complete_upload.ok;
}

}  // namespace auth::graphql
