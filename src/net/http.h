// A small blocking HTTP client over libcurl for the cloud, update and download code. Call it from
// the blocking pool (runtime::spawn_blocking), never from the main thread or a runtime thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A transfer that moves fewer than `bytes_per_second` for `time` fails as stalled, whatever its
// other limits; a trickling server otherwise holds a thread for ever. 0 bytes turns it off.
struct LowSpeed {
  long bytes_per_second = 1024;
  std::chrono::seconds time{30};
};

// The largest body kept in a Response: every caller that buffers reads a small document (a
// manifest, a GraphQL answer, a token answer). Bodies that may be large go to a Sink.
inline constexpr std::size_t kMaxBufferedBody = 4u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given ("Name", "value")
  std::string body;  // sent when non-empty or when the method is not GET/HEAD
  // Redirects are not followed unless asked. When followed (at most `max_redirects`), the request's
  // own headers and body travel only to the same scheme, host and port; another host gets a bare GET.
  // A redirect from https to any other scheme is never followed (the request fails); when
  // `redirect_allowed` is set, neither is one to an address it refuses.
  bool follow_redirects = false;
  int max_redirects = 5;
  std::function<bool(std::string_view url)> redirect_allowed = {};
  std::chrono::milliseconds timeout{120000};  // whole exchange; 0 means none
  std::chrono::milliseconds connect_timeout{15000};
  LowSpeed low_speed{};
  // Set, this replaces `low_speed` for a request whose body may sit in socket buffers long after
  // it was handed over (an upload on a slow link): the transfer fails as stalled only once nothing
  // has moved for this long, a byte of the request moving when the peer acknowledges it and a
  // byte of the answer when it arrives. A transfer that moves at all goes on, however slowly.
  std::chrono::seconds stall_after{0};
  // Probes an idle connection (TCP keepalive) after this long without traffic, so a peer that went
  // away fails the transfer even when no low-speed limit applies; 0 turns it off.
  std::chrono::seconds keepalive{0};
  // Asked about once a second while the transfer runs; true abandons it (Error "cancelled"). For
  // transfers without a time limit whose owner may go away.
  std::function<bool()> abandon = {};
  // Once the program ends (end_transfers), an answer that has begun to arrive is still read, for a
  // few seconds at most, instead of being abandoned: one that carries the only copy of a new token.
  bool finish_answer = false;
  // A body kept in the Response (no Sink's on_data) larger than this fails the request.
  std::size_t max_body = kMaxBufferedBody;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer; names lower-cased
  std::string body;  // empty when a Sink consumed it
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A transport failure (no answer at all), or a request refused before it is sent. Its text never
// holds the URL's credentials or query.
class Error : public core::Error {
 public:
  using core::Error::Error;
  Error(const std::string& msg, bool request_sent) : core::Error(msg), request_sent_(request_sent) {}
  // True when some of the request had been written to the server before the transfer failed: the
  // server may then have acted on it without an answer arriving.
  bool request_sent() const { return request_sent_; }

 private:
  bool request_sent_ = false;
};

// Receives the body as it arrives instead of keeping it in the Response (without on_data the
// body is kept, within the request's max_body).
struct Sink {
  // Called once the final answer's status and headers are known, before any body. Returning false
  // aborts the transfer (perform then returns the Response with an empty body).
  std::function<bool(long status, const Headers& headers)> on_headers;
  // Each chunk of the body; returning false aborts with Error("cancelled").
  std::function<bool(std::string_view chunk)> on_data;
  // Bytes received so far and the announced length (absent when the server sent none).
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // Bytes of the request's body the peer has acknowledged so far and its whole length, as the
  // transfer goes: bytes handed over that still wait in the socket's send queue do not count.
  std::function<void(std::uint64_t acknowledged, std::uint64_t total)> on_sent;
};

// The program is ending: every transfer in flight, and any started later, is abandoned within
// about a second (Error "cancelled"), whatever its peer does; one with `finish_answer` whose answer
// has begun is given kFinishAnswer to end first. Never undone.
void end_transfers();
bool transfers_ending();
inline constexpr std::chrono::seconds kFinishAnswer{3};

Response perform(const Request& request);
Response perform(const Request& request, const Sink& sink);

// Percent-encodes everything but RFC 3986's unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string url_encode(std::string_view text);
// "a=1&b=2" with both sides encoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// A URL as libcurl reads it (the reading the transfer itself uses).
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  std::string port;    // as written, or the scheme's default
  bool has_userinfo = false;  // a user name or password before the host
  bool has_query = false;     // a query or a fragment
};
// Nothing when libcurl does not take it as a URL.
std::optional<Url> parse_url(std::string_view url);

// The URL without its user name, password, query and fragment, for log lines and error texts.
std::string redact_url(std::string_view url);
// A transport failure's text without its "request to <address> failed: " prefix, for texts that
// must not name the address.
std::string failure_reason(const Error& e);

}  // namespace net
