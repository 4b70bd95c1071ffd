/*
 * Converts the sign-in record between StoredTokens and its JSON text, and checks it on the way in.
 * Reading is strict about types and token characters, and its errors name the field but never
 * quote its value, because callers log them.
 */
#include "auth/token_store/token_store.h"

#include "core/error.h"
#include "core/json.h"

namespace auth::token_store {

namespace {

// The parser's message without the input it was reading: that input may be a token.
std::string without_input(const std::string& msg) {
  std::string out = msg.substr(0, msg.find("; last read"));
  if (out.rfind("[json.exception.", 0) == 0)
    if (auto close = out.find("] "); close != std::string::npos) out = out.substr(close + 2);
  return out;
}

std::string invalid(const char* field, const char* expected) {
  return std::string("invalid type for field `") + field + "`: expected " + expected;
}

std::string not_printable(const char* field) {
  return std::string("invalid value for field `") + field + "`: only printable ASCII characters are allowed";
}

}  // namespace

// Accepts 0x20 to 0x7e, space included; an empty token passes.
bool printable_token(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::string to_json_text(const StoredTokens& t) {
  core::json j = core::json::object();
  j["access_token"] = t.access_token;
  // Written as null when absent; parse_stored_tokens treats null and a missing member alike, so
  // the record survives the round trip.
  j["refresh_token"] = t.refresh_token ? core::json(*t.refresh_token) : core::json(nullptr);
  j["expiry"] = t.expiry;
  j["use_staging"] = t.use_staging;
  return j.dump();
}

// Throws core::Error at the first problem found. The expiry is only checked to be a string here;
// whether it is a valid date shows when the token store parses it.
StoredTokens parse_stored_tokens(std::string_view text) {
  core::json v;
  try {
    v = core::parse_strict(text);
  } catch (const core::Error& e) {
    throw core::Error(without_input(e.text()));
  }
  if (!v.is_object()) throw core::Error("invalid type: expected struct StoredTokens");
  // Returns a reference into `v`, which lives until the function ends, so the members are not
  // copied.
  auto required = [&](const char* key) -> const core::json& {
    auto it = v.find(key);
    if (it == v.end()) throw core::Error(std::string("missing field `") + key + "`");
    return *it;
  };
  StoredTokens t;
  const auto& access = required("access_token");
  if (!access.is_string()) throw core::Error(invalid("access_token", "a string"));
  t.access_token = access.get<std::string>();
  if (!printable_token(t.access_token)) throw core::Error(not_printable("access_token"));
  if (auto it = v.find("refresh_token"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) throw core::Error(invalid("refresh_token", "a string or null"));
    t.refresh_token = it->get<std::string>();
    if (!printable_token(*t.refresh_token)) throw core::Error(not_printable("refresh_token"));
  }
  const auto& expiry = required("expiry");
  if (!expiry.is_string()) throw core::Error(invalid("expiry", "a string"));
  t.expiry = expiry.get<std::string>();
  const auto& staging = required("use_staging");
  if (!staging.is_boolean()) throw core::Error(invalid("use_staging", "a boolean"));
  t.use_staging = staging.get<bool>();
  return t;
}

}  // namespace auth::token_store
