// One GraphQL request to the workspace API (a Hasura engine): a batch of one operation, the
// answer read as a batch, and the error ladder from a failed send to a "data" member that does not
// fit the operation's record.
#pragma once

#include "core/app.h"
#include "core/error.h"
#include "core/json.h"
#include "dispatch/decode.h"
#include "runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace auth::graphql {

// Request bodies and quoted JSON are written compactly with the members of each object sorted.
using SortedJson = nlohmann::json;

// The HTTP status as "<number> <reason phrase>" ("<unknown status code>" for an unknown number).
std::string status_line(long status);
// `body` cut to at most `limit` bytes, ending before a UTF-8 character that the limit would split.
std::string utf8_prefix(const std::string& body, std::size_t limit);
// The exact request body: [{"operationName":…,"query":…,"variables":…}].
std::string request_body(const std::string& query, const std::string& operation, const SortedJson& variables);

class GraphQLClient {
 public:
  GraphQLClient(core::AppHandle app, std::string access_token, std::optional<std::string> organization_key,
                bool use_staging)
      : app_(std::move(app)),
        token_(std::move(access_token)),
        org_(std::move(organization_key)),
        staging_(use_staging) {}

  // For answers that carry presigned addresses: neither the raw answer nor the data is logged.
  void keep_answer_out_of_logs() { quiet_ = true; }

  // Sends the operation and reads the first result's "data" member into T.
  template <class T>
  runtime::Awaitable<T> execute_query(std::string query, std::string operation, SortedJson variables) {
    auto op = execute(std::move(query), std::move(operation), std::move(variables));
    core::json data = co_await std::move(op);
    try {
      co_return dispatch::Decoder<T>::decode(data);
    } catch (const dispatch::DecodeError& e) {
      log_deserialize_failure(e.text(), data);
      throw core::Error("Failed to deserialize response: " + e.text());
    }
  }

 private:
  runtime::Awaitable<core::json> execute(std::string query, std::string operation, SortedJson variables);
  core::json data_of(long status, const std::string& body) const;
  void log_deserialize_failure(const std::string& why, const core::json& data) const;

  core::AppHandle app_;
  std::string token_;
  std::optional<std::string> org_;
  bool staging_ = false;
  bool quiet_ = false;
};

}  // namespace auth::graphql
