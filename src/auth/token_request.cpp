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

// An error response (RFC 6749 section 5.2) needs at least its "error" code.
bool is_error_response(const std::optional<core::json>& v) {
  return v && v->contains("error") && (*v)["error"].is_string();
}

TokenResponse read_token_response(const core::json& v) {
  const auto bad = [] { return TokenRequestError("Failed to parse server response"); };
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

TokenResponse request_token(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& form) {
  net::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::form_encode(form);
  req.follow_redirects = false;
  req.timeout = std::chrono::milliseconds(0);
  net::Response res;
  try {
    res = net::perform(req);
  } catch (const net::Error&) {
    throw TokenRequestError("Request failed");
  }
  if (res.status != 200) {
    if (res.body.empty()) throw TokenRequestError("Other error: Server returned empty error response");
    if (is_error_response(parse_object(res.body))) throw TokenRequestError("Server returned error response");
    throw TokenRequestError("Failed to parse server response");
  }
  if (auto ct = res.header("content-type"); ct && !is_json_type(*ct))
    throw TokenRequestError("Other error: Unexpected response Content-Type: \"" + printable(*ct) +
                            "\", should be `application/json`");
  if (res.body.empty()) throw TokenRequestError("Other error: Server returned empty response body");
  auto v = parse_object(res.body);
  if (!v) throw TokenRequestError("Failed to parse server response");
  return read_token_response(*v);
}

}  // namespace auth
