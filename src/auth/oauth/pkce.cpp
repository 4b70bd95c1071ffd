/*
 * Prepares the values that open a sign-in and takes apart the redirect that ends it. Random bytes
 * and the SHA-256 digest go through the same base64url encoder, whose alphabet form_urlencode
 * leaves unchanged. A redirect is read in two steps: parse_url cuts the text into parts without
 * decoding them, then query_pairs decodes the names and values of the query part. No function here
 * keeps state between calls.
 */
#include "auth/oauth/pkce.h"

#include "core/error.h"
#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <vector>

namespace auth::oauth {

std::string base64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra 1: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL. For 32 bytes it is 44 with one "=" at the end, so 43
  // characters remain.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string random_base64url(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) throw core::Error("The system's random source failed");
  return base64url(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string form_urlencode(std::string_view text) { return core::text::percent_encode(text, "*-._", true); }

std::string form_urldecode(std::string_view text) { return core::text::percent_decode(text, true); }

std::string authorization_url(const std::string& endpoint, const std::string& state, const std::string& challenge) {
  const std::pair<const char*, std::string> params[] = {
      {"response_type", "code"}, {"client_id", "ostrel"},          {"state", state},
      {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", kRedirectUri},
      {"scope", kScopes},
  };
  std::string url = endpoint;
  char sep = '?';
  for (const auto& [k, v] : params) {
    url += sep;
    url += k;
    url += '=';
    url += form_urlencode(v);
    sep = '&';
  }
  return url;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts p;
  p.scheme = std::string(url.substr(0, colon));
  for (char c : p.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(p.scheme[0]))) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes first, so that a "?" behind "#" is not taken for the start of a query.
  rest = rest.substr(0, rest.find('#'));
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 literal has colons of its own, so it is cut after "]": "[::1]:80" gives "[::1]". If
    // the "]" is missing, npos + 1 wraps to 0 and the host is empty.
    if (!authority.empty() && authority.front() == '[')
      authority = authority.substr(0, authority.find(']') + 1);
    else
      authority = authority.substr(0, authority.find(':'));
    p.host = std::string(authority);
  }
  p.path = std::string(rest);
  return p;
}

std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after the split, so an escaped "%26" or "%3D" stays inside its name or value.
    std::string name = form_urldecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_urldecode(pair.substr(eq + 1));
    out[name] = value;
  }
  return out;
}

}  // namespace auth::oauth
