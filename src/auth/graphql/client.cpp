/*
 * Sends one GraphQL operation as a one-element batch and turns the answer into its data member or
 * a core::Error. execute builds the request, send runs it on the blocking pool and reports network
 * failures as an Answer, and data_of checks the batch. execute_query then decodes the result and
 * calls log_deserialize_failure when it does not fit. The quiet flag has to be set before the
 * operation starts, since data_of logs the beginning of the answer.
 */
#include "auth/graphql/client.h"
#include "auth/graphql/log.h"

#include "auth/config.h"
#include "auth/token_store/token_store.h"
#include "core/log.h"
#include "net/http.h"

namespace auth::graphql {

namespace {

constexpr std::size_t kPreviewBytes = 500;
constexpr std::size_t kMaxDepth = 128;

// An answer as the blocking pool hands it back.
struct Answer {
  enum class Kind { SendFailed, BodyFailed, Received } kind = Kind::Received;
  long status = 0;
  std::string body;
  std::string error;
};

// A net::Error ends here: it becomes a kind and a text, from which execute makes its own errors
// once it is back from the pool.
Answer send(const net::Request& req) {
  Answer a;
  bool have_head = false;
  net::Sink sink;
  sink.on_headers = [&](long status, const net::Headers&) {
    a.status = status;
    have_head = true;
    return true;
  };
  // Without on_data the client keeps the body, within the request's limit.
  try {
    auto res = net::perform(req, sink);
    a.status = res.status;
    a.body = std::move(res.body);
  } catch (const net::Error& e) {
    // Once the headers have arrived the status is known, so a connection lost in the body of a 502
    // answer is still reported as a 502.
    a.kind = have_head ? Answer::Kind::BodyFailed : Answer::Kind::SendFailed;
    a.error = e.text();
  }
  return a;
}

// The value as compact JSON with sorted members, whatever order the server used.
std::string sorted_dump(const core::json& v) { return SortedJson::parse(v.dump()).dump(); }

}  // namespace

std::string utf8_prefix(const std::string& body, std::size_t limit) {
  if (body.size() <= limit) return body;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character the limit falls in; keep it
  // only when it ends within the limit.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xC0) == 0x80) --start;
  // With limit 500 and a three-byte character at bytes 499 to 501, body[500] is a continuation
  // byte, start steps back to 499 and 499 bytes are returned.
  return body.substr(0, start);
}

std::string request_body(const std::string& query, const std::string& operation, const SortedJson& variables) {
  SortedJson one = {{"operationName", operation}, {"query", query}, {"variables", variables}};
  return SortedJson::array({one}).dump();
}

runtime::Awaitable<core::json> GraphQLClient::execute(std::string query, std::string operation, SortedJson variables) {
  net::Request req;
  req.method = "POST";
  req.url = graphql_endpoint(staging_);
  log()->info("[GraphQL] Using endpoint: {} (hasura: true)", net::redact_url(req.url));
  if (!token_store::printable_token(token_))
    throw core::Error("Request failed: the access token holds characters other than printable ASCII");
  req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}, {"x-hasura-role", "user"}};
  if (org_) req.headers.emplace_back("x-ostrel-organization-key", *org_);
  req.body = request_body(query, operation, variables);
  req.timeout = std::chrono::milliseconds(0);
  auto work = [req] { return send(req); };
  Answer a = co_await app_->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(work));
  // This check comes first because a failed send leaves the status at 0, which the next test would
  // report as a bad HTTP status.
  if (a.kind == Answer::Kind::SendFailed) throw core::Error("Request failed: " + a.error);
  if (a.status < 200 || a.status > 299) {
    if (a.kind == Answer::Kind::BodyFailed) a.body.clear();
    log()->error("[GraphQL] Request failed with status {}: {}", status_line(a.status), core::log_text(a.body));
    throw core::Error("GraphQL request failed: " + status_line(a.status) + " - " + a.body);
  }
  if (a.kind == Answer::Kind::BodyFailed) throw core::Error("Failed to read response: " + a.error);
  co_return data_of(a.status, a.body);
}

core::json GraphQLClient::data_of(long, const std::string& body) const {
  if (!quiet_) log()->info("[GraphQL] Raw response: {}", core::log_text(utf8_prefix(body, kPreviewBytes)));
  core::json v;
  try {
    v = core::parse_limited(body, kMaxDepth);
  } catch (const core::Error& e) {
    throw core::Error("Failed to parse JSON: " + e.text());
  }
  // A bare object with errors is a failure of the request as a whole, so its text is passed on and
  // not hidden behind the missing array.
  if (!v.is_array()) {
    if (v.is_object() && v.contains("errors")) {
      std::string errors = sorted_dump(v["errors"]);
      log()->error("[GraphQL] Hasura errors: {}", core::log_text(errors));
      throw core::Error("Hasura error: " + errors);
    }
    throw core::Error("Expected array response");
  }
  if (v.empty()) throw core::Error("Empty response from server");
  const core::json& first = v[0];
  // The presence of errors is enough to fail, even with data beside it, so a partial result does
  // not reach the caller.
  if (first.is_object() && first.contains("errors")) {
    std::string errors = sorted_dump(first["errors"]);
    log()->error("[GraphQL] GraphQL errors: {}", core::log_text(errors));
    throw core::Error("GraphQL errors: " + errors);
  }
  // Without an object or a data member the result is null, and the decoder of the expected record
  // decides whether that fits. From [{"data":{"my_users":[]}}] the result is {"my_users":[]}.
  if (!first.is_object()) return nullptr;
  auto it = first.find("data");
  return it == first.end() ? core::json(nullptr) : *it;
}

void GraphQLClient::log_deserialize_failure(const std::string& why, const core::json& data) const {
  if (quiet_)
    log()->error("[GraphQL] Failed to deserialize: {}", why);
  else
    log()->error("[GraphQL] Failed to deserialize: {} - Data: {}", why, core::log_text(sorted_dump(data)));
}

}  // namespace auth::graphql
