// The operations of the workspace API, sent exactly as written here.
#pragma once

namespace auth::graphql {

// Holds the names and texts of three GraphQL operations, which request_body places in
// operationName and query. A name must equal the one written in its text, because the server picks
// the operation by it. The fields selected must cover what the decoders read, or the answer no
// longer decodes.
inline constexpr const char* kMyUsersOperation = "useGetMyUsers_Query";
inline constexpr const char* kMyUsersQuery =
    "\n"
    "        query useGetMyUsers_Query {\n"
    "            my_users {\n"
    "                id\n"
    "                organization {\n"
    "                    id\n"
    "                    name\n"
    "                    segment_identifier\n"
    "                }\n"
    "            }\n"
    "        }\n"
    "    ";

inline constexpr const char* kCreateUploadOperation = "V3VideoUploadProvider_CreateUploadMutation";
// Selects the four fields that CreateUploadResponse holds; a new member there needs its field here
// and in the decoder.
inline constexpr const char* kCreateUploadQuery =
    "\n"
    "        mutation V3VideoUploadProvider_CreateUploadMutation($in: call_create_upload_input!) {\n"
    "            call_create_upload(in: $in) {\n"
    "                upload_id\n"
    "                call_id\n"
    "                upload_part_urls\n"
    "                chunk_size\n"
    "            }\n"
    "        }\n"
    "    ";

inline constexpr const char* kCompleteUploadOperation = "V3VideoUploadProvider_CompleteUploadMutation";
inline constexpr const char* kCompleteUploadQuery =
    "\n"
    "        mutation V3VideoUploadProvider_CompleteUploadMutation($in: call_complete_upload_input!) {\n"
    "            call_complete_upload(in: $in) {\n"
    "                ok\n"
    "            }\n"
    "        }\n"
    "    ";

}  // namespace auth::graphql
