/*
 * Posts a form to the token endpoint and turns the outcome into a TokenResponse or a
 * TokenRequestError. The kind of the error matters as much as its text: the renewal in the token
 * store decides by it whether a refresh token may be sent again or the sign-in has ended. The
 * checks therefore run from the transport over the status and content type to the members of the
 * body, and the first one that fails sets the kind.
 */
#include "auth/token_request.h"

#include "core/json.h"
#include "core/text.h"
#include "net/http.h"


namespace auth {

namespace {

constexpr std::size_t kMaxDepth = 64;

std::optional<core::json> parse_object(const std::string& body) {
  try {
    auto v = core::parse_limited(body, kMaxDepth);
    if (v.is_object()) return v;
  } catch (const core::Error&) {
    // Not JSON, or nested too deep: the caller takes that as no object.
  }
  return std::nullopt;
}

bool is_json_type(const std::string& content_type) {
  // Parameters after ";" are cut off and case is ignored, so "Application/JSON; charset=utf-8"
  // passes.
  const std::string_view type(content_type);
  return core::text::ascii_lower(core::text::trim(type.substr(0, type.find(';')))) == "application/json";
}

// A server-supplied header value made safe to quote: printable ASCII only, at most 100 bytes.
std::string printable(const std::string& v) {
  std::string out;
  for (char c : v)
    if (c >= 0x20 && c < 0x7f && c != '"' && out.size() < 100) out += c;
  return out;
}

// The code of an error response (RFC 6749 section 5.2), which needs at least its "error" member.
std::optional<std::string> error_code(const std::optional<core::json>& v) {
  if (!v || !v->contains("error") || !(*v)["error"].is_string()) return std::nullopt;
  return (*v)["error"].get<std::string>();
}

// Null counts as missing, a member of the wrong type makes the whole answer Unreadable, and
// members not named here are ignored.
TokenResponse read_token_response(const core::json& v) {
  const auto bad = [] {
    return TokenRequestError("Failed to parse server response", TokenRequestError::Kind::Unreadable);
  };
  // With `required` set it returns a value or throws, which the two dereferences below rely on.
  auto text = [&](const char* key, bool required) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) {
      if (required) throw bad();
      return std::nullopt;
    }
    if (!it->is_string()) throw bad();
    return it->get<std::string>();
  };
  TokenResponse r;
  r.access_token = *text("access_token", true);
  r.token_type = *text("token_type", true);
  r.refresh_token = text("refresh_token", false);
  if (auto it = v.find("expires_in"); it != v.end() && !it->is_null()) {
    // A lifetime must be a whole number from 0 to INT64_MAX: 3600 is taken, while -1, 3600.5 and
    // the string "3600" are refused. The upper bound is tested before the cast, which would
    // otherwise yield a negative lifetime.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw bad();
      r.expires_in = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      r.expires_in = it->get<std::int64_t>();
    } else {
      throw bad();
    }
  }
  return r;
}

}  // namespace

TokenResponse request_token(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& form,
                            const TokenRequestOptions& options) {
  using Kind = TokenRequestError::Kind;
  net::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::form_encode(form);
  // The form may carry a refresh token, which must not travel on to an address named by a
  // redirect. A 3xx answer therefore ends in the status check below as Failed.
  req.follow_redirects = false;
  req.timeout = std::chrono::milliseconds(0);
  if (!options.stall_limit) {
    req.low_speed.bytes_per_second = 0;
    req.keepalive = std::chrono::seconds(30);
  }
  req.abandon = options.abandon;
  req.finish_answer = true;  // the answer holds the only copy of its tokens
  net::Response res;
  try {
    res = net::perform(req);
  } catch (const net::Error& e) {
    // Asked before the error itself is judged: a transfer cut off because the program ends must
    // not look like NoAnswer, for which the token store ends the sign-in, whereas it keeps the
    // record after Abandoned.
    if (net::transfers_ending()) throw TokenRequestError("Request failed", Kind::Abandoned);
    throw TokenRequestError("Request failed", e.request_sent() ? Kind::NoAnswer : Kind::NotSent);
  }
  if (res.status != 200) {
    // A gateway that gave up on the server, or lost it, says nothing of what the server did.
    const Kind kind = res.status == 502 || res.status == 504 ? Kind::NoAnswer : Kind::Failed;
    if (res.body.empty()) throw TokenRequestError("Other error: Server returned empty error response", kind);
    // Status 400 with {"error":"invalid_grant"} becomes Refused with that code; the same body
    // under 502 stays NoAnswer, and its code is dropped.
    if (auto code = error_code(parse_object(res.body)); code && kind == Kind::Failed)
      throw TokenRequestError("Server returned error response", Kind::Refused, *code);
    else if (code)
      throw TokenRequestError("Server returned error response", kind);
    throw TokenRequestError("Failed to parse server response", kind);
  }
  // An answer without a Content-Type header goes on to the body checks; only a header that names
  // another type is refused.
  if (auto ct = res.header("content-type"); ct && !is_json_type(*ct))
    throw TokenRequestError(
        "Other error: Unexpected response Content-Type: \"" + printable(*ct) + "\", should be `application/json`",
        Kind::Unreadable);
  if (res.body.empty()) throw TokenRequestError("Other error: Server returned empty response body", Kind::Unreadable);
  auto v = parse_object(res.body);
  if (!v) throw TokenRequestError("Failed to parse server response", Kind::Unreadable);
  return read_token_response(*v);
}

}  // namespace auth
