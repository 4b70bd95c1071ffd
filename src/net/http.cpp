/*
 * Performs blocking HTTP exchanges with libcurl, one hop per curl handle. perform() loops over
 * one_hop() and decides itself whether and how to follow a redirect, because the next request may
 * have to lose its headers, body or method. one_hop() keeps a Transfer on its stack and gives curl
 * callbacks a pointer to it; they fill the Response, feed the Sink and set a flag when they abort,
 * and one_hop() turns the flags into errors once curl returns. A process-wide flag set by
 * end_transfers() is polled from the progress callback. URL checks and redaction use libcurl's own
 * parser, so they read an address as the transfer will.
 */
#include "net/http.h"

#include "core/text.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace net {
namespace {

// failure_reason() searches for this text to find where the reason starts. The messages thrown in
// perform() spell it out literally, so the two must stay the same.
constexpr std::string_view kFailed = " failed: ";

std::atomic<bool> ending{false};
std::atomic<std::chrono::steady_clock::rep> ending_since{0};

void global_init() {
  // Transfers may start on several threads at once; call_once makes the later ones wait until the
  // first has finished the initialisation.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Schemes libcurl cannot transfer still parse, so a redirect to one can be compared and redacted;
// CURLOPT_PROTOCOLS_STR is what limits the transfer itself. Dot segments such as "/../" stay as
// written.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// libcurl's reading of `url`, or nothing when it is no URL to it.
std::optional<UrlHandle> curl_parse(std::string_view url) {
  // c_str() would end at the NUL and libcurl would judge a shorter URL than the caller passed.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), kParseFlags) != CURLUE_OK)
    return std::nullopt;
  return u;
}

// Copies one component out and frees curl's string. A component the URL does not have makes
// curl_url_get fail, which becomes nullopt, so callers can use the result as a presence test.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

// Scheme, host and port of a URL, or "" when it does not parse.
std::string origin(const std::string& url) {
  auto u = parse_url(url);
  return u ? u->scheme + '|' + u->host + '|' + u->port : "";
}

// A header that libcurl would send as more than one line, or cut short.
bool header_field_ok(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  // Names are limited to visible ASCII. A colon would end the name early, and a semicolon has a
  // meaning of its own to curl, which one_hop() uses for empty values. The unsigned char keeps
  // bytes from 0x80 up from comparing as negative.
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == ';') return false;
  // CR, LF and NUL fall under the control characters refused here; tab and bytes from 0x80 up may
  // pass.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string size_text(std::size_t n) {
  // Whole multiples only: 4194304 gives "4 MiB", while 4194305 gives "4194305 bytes", so the limit
  // in an error text is exact.
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// State of one hop, shared by the curl callbacks and one_hop(). The pointers are borrowed and must
// stay valid until the curl handle is cleaned up. The flags record why a callback aborted, since
// curl's result code alone does not tell the cases apart.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const Sink* sink = nullptr;
  Response* response = nullptr;
  bool redirecting = false;  // a 3xx answer's body is not the caller's
  bool skip_body = false;
  bool headers_done = false;
  bool stopped_by_headers = false;
  bool cancelled = false;
  bool too_large = false;  // a kept body went past max_body
  std::size_t max_body = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  // The transfer's open sockets (for the stall rule and the acknowledged bytes), and for the stall
  // rule of `stall_after` what had moved on them when it last moved, and when that was.
  std::vector<curl_socket_t> sockets;
  std::uint64_t moved = 0;
  // Starts at construction, so time spent resolving and connecting counts towards the stall limit
  // too.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stalled = false;
  bool answer_begun = false;
};

// True when the program's end abandons the transfer now.
bool ended_by_exit(const Transfer& t) {
  if (!ending.load()) return false;
  // The grace period needs both the request's wish and a first header line; otherwise the transfer
  // ends at once.
  if (!t.request->finish_answer || !t.answer_begun) return true;
  const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ending_since.load()));
  return std::chrono::steady_clock::now() - since >= kFinishAnswer;
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  // Close-on-exec keeps the connection from being inherited by a program this process starts.
  const curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Transfer*>(user)->sockets.push_back(fd);
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  // Forget the descriptor before closing it: once closed, its number can be reused for an
  // unrelated socket, whose bytes would then be counted.
  std::erase(static_cast<Transfer*>(user)->sockets, fd);
  return ::close(fd);
}

// Bytes the peers have acknowledged and bytes that arrived, over the transfer's sockets.
std::uint64_t bytes_moved(const Transfer& t) {
  std::uint64_t n = 0;
  for (const curl_socket_t fd : t.sockets) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // The kernel reports how much of the structure it filled in. The received counter lies after
    // the acknowledged one, so this one length check covers both; a socket that fails it adds
    // nothing.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      n += info.tcpi_bytes_acked + info.tcpi_bytes_received;
  }
  return n;
}

// Bytes written to the transfer's sockets that their peers have not acknowledged yet.
std::uint64_t unacknowledged(const Transfer& t) {
  std::uint64_t n = 0;
  for (const curl_socket_t fd : t.sockets)
    if (int queued = 0; ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) n += std::uint64_t(queued);
  return n;
}

// True once nothing has moved for the request's `stall_after`.
bool stalled(Transfer& t) {
  const auto now = std::chrono::steady_clock::now();
  // Any difference counts as movement, not just growth, because the sum drops when a socket closes
  // and leaves the list.
  if (const std::uint64_t moved = bytes_moved(t); moved != t.moved) {
    t.moved = moved;
    t.last_move = now;
    return false;
  }
  return now - t.last_move >= t.request->stall_after;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // From here on, ended_by_exit() may grant the request its grace period.
  t->answer_begun = true;
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new answer (after 100 Continue or a proxy's)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so colons in the value survive. Names are stored lower-cased,
    // which Response::header() relies on, and repeated headers stay as separate entries in arrival
    // order.
    t->response->headers.emplace_back(core::text::ascii_lower(core::text::trim(line.substr(0, colon))), std::string(core::text::trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Runs once the body starts: the status and headers are final by then.
bool start_body(Transfer* t) {
  // on_body() calls this for each chunk, but the work is done on the first. An answer without a
  // body never gets here, so one_hop() reads the status itself when headers_done is still false.
  if (t->headers_done) return true;
  t->headers_done = true;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response->status);
  // curl reports -1 when the length is unknown, which leaves `total` empty.
  curl_off_t cl = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  if (cl >= 0) t->total = std::uint64_t(cl);
  const long s = t->response->status;
  // The sink is not told about an answer that is about to be followed. Its body is accepted and
  // dropped, so curl can finish the hop normally.
  if (t->redirecting && s >= 300 && s < 400) {
    t->skip_body = true;
    return true;
  }
  if (t->sink && t->sink->on_headers && !t->sink->on_headers(t->response->status, t->response->headers)) {
    t->stopped_by_headers = true;
    return false;
  }
  // Refuses on the announced length before anything is kept. on_body() checks the real bytes as
  // well, since a length may not be announced.
  if (!(t->sink && t->sink->on_data) && t->total && *t->total > t->max_body) {
    t->too_large = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Returning fewer bytes than curl offered makes it abort the transfer; the flag already set says
  // why.
  if (!start_body(t)) return 0;
  if (t->skip_body) return len;
  t->received += len;
  if (t->sink && t->sink->on_data) {
    if (!t->sink->on_data(std::string_view(data, len))) {
      t->cancelled = true;
      return 0;
    }
  } else {
    // Subtracting cannot wrap, because the kept body never exceeds max_body. With a limit of 10
    // and 8 bytes kept, a chunk of 3 is refused because 3 > 2.
    if (len > t->max_body - t->response->body.size()) {
      t->too_large = true;
      return 0;
    }
    t->response->body.append(data, len);
  }
  if (t->sink && t->sink->on_progress) t->sink->on_progress(t->received, t->total);
  return len;
}

// Asked about once a second (and as bytes go): reports the body sent, and abandons the transfer
// when the request asks to.
int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t up_total, curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink && t->sink->on_sent && up_now > 0 && up_total > 0) {
    const std::uint64_t handed = std::uint64_t(up_now);
    // The send queue can also hold request headers and TLS overhead, so it may exceed the body
    // handed over; the min stops the subtraction from wrapping. With 5000 handed and 1200 queued
    // this reports 3800; with 300 handed and 700 queued, 0.
    t->sink->on_sent(handed - std::min(handed, unacknowledged(*t)), std::uint64_t(up_total));
  }
  // Tested before the stall rule, so a transfer that meets both conditions is reported as
  // cancelled.
  if (ended_by_exit(*t)) {
    t->cancelled = true;
    return 1;
  }
  if (t->request->stall_after.count() > 0 && stalled(*t)) {
    t->stalled = true;
    return 1;
  }
  return t->request->abandon && t->request->abandon() ? 1 : 0;
}

struct Hop {
  Response response;
  std::string redirect;  // where a 3xx answer points, if anywhere
};

// Makes a single request and returns its answer, with the target if it is a redirect.
// `redirecting` means the caller is ready to follow one, so a 3xx body is discarded. Transport
// failures and refused headers are thrown as Error; an HTTP error status is not a failure here.
Hop one_hop(const Request& r, const Sink* sink, bool redirecting) {
  global_init();
  Hop hop;
  // Before the handle: its clean-up closes its sockets through `t`.
  Transfer t;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw Error("HTTP client could not start");
  const std::string shown = redact_url(r.url);
  // Checked before anything is sent. The message leaves the value out, and names the header only
  // if the name passes on its own, which is tested with an empty value.
  for (const auto& [k, v] : r.headers)
    if (!header_field_ok(k, v))
      throw Error("request to " + shown + std::string(kFailed) + "the header `" + (header_field_ok(k, "") ? k : "?") +
                  "` holds a line break or another control character");
  t.max_body = r.max_body;
  t.curl = curl.get();
  t.request = &r;
  t.sink = sink;
  t.response = &hop.response;
  Transfer* tp = &t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // curl drops a header written "Name:" with nothing after it; "Name;" sends it with an empty value.
  for (const auto& [k, v] : r.headers) list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // perform() follows redirects itself, so it can vet each target and strip the request first.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, tp);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, tp);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(r.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(r.connect_timeout.count()));
  // The stall rule replaces curl's low-speed limit: zeros switch that off, so a slow but moving
  // upload is not failed by it.
  const bool stall_rule = r.stall_after.count() > 0;
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, stall_rule ? 0L : r.low_speed.bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_rule ? 0L : long(r.low_speed.time.count()));
  // Tracking sockets is needed just for the stall rule and on_sent, the two users of the socket
  // counters.
  if (stall_rule || (sink && sink->on_sent)) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, tp);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, tp);
  }
  // Always asked about: the program's end abandons every transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, tp);
  if (r.keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, long(r.keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, long(r.keepalive.count()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const bool has_body = !r.body.empty() || (r.method != "GET" && r.method != "HEAD");
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // curl does not copy the body, so the request must outlive the transfer. The explicit size
    // lets it contain NUL bytes. This option implies POST, hence the override for other methods.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  t.redirecting = redirecting;
  const CURLcode rc = curl_easy_perform(c);
  if (!t.headers_done) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.response.status);
  // The flags come before the general rc check, because an abort by a callback also makes rc an
  // error and would otherwise get curl's generic text. stopped_by_headers is no failure: the
  // answer is returned with an empty body.
  if (t.cancelled) throw Error("cancelled");
  if (t.stalled) {
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    throw Error("request to " + shown + std::string(kFailed) + "Operation timed out: nothing moved for " +
                    std::to_string(r.stall_after.count()) + " seconds",
                sent > 0);
  }
  if (t.too_large)
    throw Error("request to " + shown + std::string(kFailed) + "the answer is larger than " + size_text(r.max_body));
  if (rc != CURLE_OK && !t.stopped_by_headers) {
    // The error buffer holds the more specific text when curl wrote one; it starts out zeroed, so
    // an empty first byte means it did not.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // curl's texts can quote the URL; keep the query out.
    if (auto q = why.find('?'); q != std::string::npos) why = why.substr(0, q);
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    throw Error("request to " + shown + std::string(kFailed) + std::string(core::text::trim(why)), sent > 0);
  }
  if (hop.response.status >= 300 && hop.response.status < 400) {
    char* loc = nullptr;
    // curl resolves a relative Location against the request's URL. The string belongs to the
    // handle, so it is copied before the handle goes.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.redirect = loc;
  }
  return hop;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = core::text::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

void end_transfers() {
  // The exchange lets just the first call set the time, so repeated calls do not extend the grace
  // period.
  if (!ending.exchange(true)) ending_since = std::chrono::steady_clock::now().time_since_epoch().count();
}

bool transfers_ending() { return ending.load(); }

Response perform(const Request& request) { return perform(request, Sink{}); }

Response perform(const Request& request, const Sink& sink) {
  const bool has_sink = sink.on_data || sink.on_headers || sink.on_progress || sink.on_sent;
  Request current = request;
  const std::string first_origin = origin(request.url);
  for (int hops = 0;; ++hops) {
    // With max_redirects at 5, hops 0 to 4 may be followed; if the sixth request is answered by
    // yet another redirect, the call fails.
    const bool may_redirect = request.follow_redirects && hops < request.max_redirects;
    Hop hop = one_hop(current, has_sink ? &sink : nullptr, may_redirect);
    if (!may_redirect || hop.redirect.empty()) {
      if (request.follow_redirects && !hop.redirect.empty())
        throw Error("request to " + redact_url(request.url) + " failed: too many redirects");
      return std::move(hop.response);
    }
    const long s = hop.response.status;
    // Leaving https would hand the rest of the exchange to anyone on the network path.
    const auto from = parse_url(current.url), to = parse_url(hop.redirect);
    // A target that does not parse counts as leaving https. Going from http to https is not a
    // downgrade.
    const bool downgrade = from && from->scheme == "https" && (!to || to->scheme != "https");
    if (downgrade || (request.redirect_allowed && !request.redirect_allowed(hop.redirect)))
      throw Error("request to " + redact_url(request.url) + " failed: refused the redirect to " +
                  redact_url(hop.redirect) + (downgrade ? ", which leaves https" : ""));
    Request next = current;
    next.url = hop.redirect;
    // `next` is built from the stripped `current`, not from the original request, so headers
    // dropped on leaving the first origin do not come back if a later redirect returns there.
    if (origin(next.url) != first_origin) {
      next.headers.clear();
      next.body.clear();
      next.method = "GET";
    } else if (s == 301 || s == 302 || s == 303) {
      if (next.method != "GET" && next.method != "HEAD") {
        next.method = "GET";
        next.body.clear();
      }
    }
    current = std::move(next);
  }
}

std::string url_encode(std::string_view text) { return core::text::percent_encode(text, "-._~"); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair adds at least "=", so `out` is non-empty after the first one even if its name and
    // value are empty.
    if (!out.empty()) out += '&';
    out += url_encode(k) + '=' + url_encode(v);
  }
  return out;
}

std::optional<Url> parse_url(std::string_view url) {
  auto u = curl_parse(url);
  if (!u) return std::nullopt;
  CURLU* h = u->get();
  Url out;
  auto scheme = part(h, CURLUPART_SCHEME);
  auto host = part(h, CURLUPART_HOST);
  // A URL without a host is treated as unparsable, so callers can rely on both fields being set.
  if (!scheme || !host) return std::nullopt;
  out.scheme = core::text::ascii_lower(*scheme);
  out.host = core::text::ascii_lower(*host);
  out.port = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  out.has_userinfo = part(h, CURLUPART_USER) || part(h, CURLUPART_PASSWORD) || part(h, CURLUPART_OPTIONS);
  out.has_query = part(h, CURLUPART_QUERY) || part(h, CURLUPART_FRAGMENT);
  return out;
}

std::string redact_url(std::string_view url) {
  if (auto u = curl_parse(url)) {
    // Setting a part to null removes it; the URL is then put together again from what remains.
    for (auto which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
      curl_url_set(u->get(), which, nullptr, 0);
    if (auto text = part(u->get(), CURLUPART_URL)) return *text;
  }
  // Not a URL to libcurl: keep nothing that might be a query or a user's credentials, reading
  // everything before the last "@" ahead of any query as credentials.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = rest.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string out(rest.substr(0, start));
  const auto at = rest.rfind('@');
  out += rest.substr(at == std::string_view::npos || at < start ? start : at + 1);
  return out;
}

std::string failure_reason(const Error& e) {
  const std::string& t = e.text();
  if (t.rfind("request to ", 0) != 0) return t;
  auto at = t.find(kFailed);
  return at == std::string::npos ? t : t.substr(at + kFailed.size());
}

}  // namespace net
