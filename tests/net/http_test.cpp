#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/http_server.h"

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

namespace {
net::Request get(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}
}  // namespace

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply(201, r.target + "|" + r.body, {{"X-Echo", r.method}, {"ETag", "\"abc\""}});
    return reply;
  });
  for (std::string method : {"POST", "PUT"}) {
    net::Request req{method, server.url("/p?q=1"), {{"Content-Type", "application/json"}}, "{\"a\":1}", false};
    const auto res = net::perform(req);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "/p?q=1|{\"a\":1}");
    EXPECT_EQ(res.header("x-echo"), method);
    EXPECT_EQ(res.header("ETAG"), "\"abc\"");
  }
  EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
}

TEST(Http, RedirectsAreFollowedOnlyWhenAskedAndHeadersStayOnTheirHost) {
  HttpServer other([](const HttpRequest& r) { return HttpReply(200, "other:" + r.header("X-Key").value_or("none")); });
  const std::string other_url = other.url("/elsewhere");
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/same") return HttpReply(302, "moved", {{"Location", "/final"}});
    if (r.target == "/away") return HttpReply(307, "", {{"Location", other_url}});
    return HttpReply(200, r.method + ":" + r.header("X-Key").value_or("none"));
  });
  net::Request req = get(server.url("/same"));
  req.headers = {{"X-Key", "secret"}};
  EXPECT_EQ(net::perform(req).status, 302);  // not followed by default
  req.follow_redirects = true;
  EXPECT_EQ(net::perform(req).body, "GET:secret");
  req.url = server.url("/away");
  EXPECT_EQ(net::perform(req).body, "other:none");
  req.max_redirects = 0;
  EXPECT_THROW(net::perform(req), net::Error);
}

TEST(Http, SinkStreamsTheBodyWithProgressAndCanStopIt) {
  const std::string payload(300000, 'x');
  HttpServer server([&](const HttpRequest& r) {
    HttpReply reply(200, payload);
    if (r.target == "/cut") reply.cut_after = 1000;
    if (r.target == "/nolen") reply.no_length = true;
    if (r.target == "/missing") reply = HttpReply(404, "gone");
    return reply;
  });
  std::string got;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  net::Sink sink;
  sink.on_data = [&](std::string_view c) { got += c; return true; };
  sink.on_progress = [&](std::uint64_t n, std::optional<std::uint64_t> t) { last = n, total = t; };
  auto res = net::perform(get(server.url("/full")), sink);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(got, payload);
  EXPECT_EQ(last, payload.size());
  EXPECT_EQ(total, payload.size());

  got.clear();
  net::perform(get(server.url("/nolen")), sink);
  EXPECT_EQ(got, payload);
  EXPECT_FALSE(total.has_value());

  EXPECT_THROW(net::perform(get(server.url("/cut")), sink), net::Error);  // shorter than announced

  net::Sink refuse;
  bool body_seen = false;
  refuse.on_headers = [](long status, const net::Headers&) { return status < 400; };
  refuse.on_data = [&](std::string_view) { return body_seen = true; };
  EXPECT_EQ(net::perform(get(server.url("/missing")), refuse).status, 404);
  EXPECT_FALSE(body_seen);

  net::Sink cancel;
  cancel.on_data = [](std::string_view) { return false; };
  EXPECT_THROW(net::perform(get(server.url("/full")), cancel), net::Error);
}

TEST(Http, TransportErrorsKeepTheQueryOut) {
  std::uint16_t port;
  { HttpServer closed([](const HttpRequest&) { return HttpReply{}; }); port = closed.port(); }
  try {
    net::perform(get("http://127.0.0.1:" + std::to_string(port) + "/x?X-Amz-Signature=s3cr3t"));
    FAIL() << "no error";
  } catch (const net::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("/x"), std::string::npos) << e.what();
  }
}

TEST(Http, Encoding) {
  EXPECT_EQ(net::url_encode("a b/c?d=e&f~g.h_i-j"), "a%20b%2Fc%3Fd%3De%26f~g.h_i-j");
  EXPECT_EQ(net::url_encode("é"), "%C3%A9");
  EXPECT_EQ(net::form_encode({{"grant_type", "refresh_token"}, {"x y", "1+1"}}), "grant_type=refresh_token&x%20y=1%2B1");
  EXPECT_EQ(net::redact_url("https://h/p/a?sig=1#f"), "https://h/p/a");
}

namespace {

std::string failure_of(const net::Request& req, const net::Sink& sink = {}) {
  try {
    net::perform(req, sink);
  } catch (const net::Error& e) {
    return e.text();
  }
  return "(no failure)";
}

}  // namespace

// The real limit: a transfer below 1024 bytes a second for 30 s fails, whatever its time limit.
TEST(Http, AStalledTransferFailsByTheLowSpeedLimit) {
  HttpServer server([](const HttpRequest&) { return testsupport::trickle_reply(); });
  net::Request req = get(server.url("/slow"));
  req.timeout = std::chrono::milliseconds(0);
  EXPECT_EQ(req.low_speed.bytes_per_second, 1024);
  EXPECT_EQ(req.low_speed.time, std::chrono::seconds(30));
  std::string got;
  net::Sink sink;
  sink.on_data = [&](std::string_view c) { got += c; return true; };
  const auto start = std::chrono::steady_clock::now();
  const std::string why = failure_of(req, sink);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(why.find("too slow"), std::string::npos) << why;
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(150));
  EXPECT_LE(got.size(), 10u);
}

TEST(Http, KeptBodiesAreBoundedAndSinksAreNot) {
  constexpr std::uint64_t kTwoGiB = 2ull << 30;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> announce = false;
  std::uint64_t size = kTwoGiB;
  HttpServer server([&](const HttpRequest&) { return testsupport::endless_reply(size, announce, sent); });
  for (bool a : {true, false}) {
    SCOPED_TRACE(a ? "announced" : "unannounced");
    announce = a;
    *sent = 0;
    EXPECT_EQ(failure_of(get(server.url("/big"))),
              "request to " + server.url("/big") + " failed: the answer is larger than 4 MiB");
    EXPECT_LT(sent->load(), 256u << 20);  // refused long before the end, nothing kept beyond the limit
  }
  // A Sink takes a body past the limit; a body of exactly the limit is kept.
  size = net::kMaxBufferedBody + 1;
  std::uint64_t streamed = 0;
  net::Sink sink;
  sink.on_data = [&](std::string_view c) { streamed += c.size(); return true; };
  *sent = 0;
  EXPECT_EQ(net::perform(get(server.url("/big")), sink).status, 200);
  EXPECT_EQ(streamed, size);
  size = 10;
  net::Request small = get(server.url("/big"));
  small.max_body = 10;
  *sent = 0;
  EXPECT_EQ(net::perform(small).body.size(), 10u);
  small.max_body = 9;
  *sent = 0;
  EXPECT_NE(failure_of(small).find("the answer is larger than 9 bytes"), std::string::npos);
}

TEST(Http, HeadersWithControlCharactersAreNeverSent) {
  HttpServer server([](const HttpRequest&) { return HttpReply(200, "ok"); });
  for (std::string value : {std::string("AT\r\nX-Injected: yes"), std::string("AT\nX: y"), std::string("A\0T", 3)}) {
    net::Request req = get(server.url("/h"));
    req.headers = {{"Authorization", "Bearer " + value}};
    const auto why = failure_of(req);
    EXPECT_NE(why.find("the header `Authorization` holds a line break or another control character"), std::string::npos)
        << why;
    EXPECT_EQ(why.find("AT"), std::string::npos) << why;
  }
  net::Request bad_name = get(server.url("/h"));
  bad_name.headers = {{"X\r\nY", "v"}};
  EXPECT_NE(failure_of(bad_name).find("the header `?`"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, UrlsAreReadAsLibcurlReadsThemAndRedactedOfCredentials) {
  auto u = net::parse_url("http://127.0.0.1:1@127.0.0.2:8080/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.2");
  EXPECT_EQ(u->port, "8080");
  EXPECT_TRUE(u->has_userinfo);
  u = net::parse_url("HTTPS://Example.COM/p?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "443");
  EXPECT_FALSE(u->has_userinfo);
  EXPECT_TRUE(u->has_query);
  EXPECT_FALSE(net::parse_url("http://[::1"));
  EXPECT_FALSE(net::parse_url(std::string("http://a\0b/", 11)));

  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://h/p/a?sig=1#f", "https://h/p/a"},
      {"http://user:PASS@127.0.0.1:8/bucket/latest.json?x=1", "http://127.0.0.1:8/bucket/latest.json"},
      {"https://user@h/p", "https://h/p"},
      {"https://h/@scope/pkg", "https://h/@scope/pkg"},
      {"http://user:PA SS@h/x?q", "http://h/x"},       // not a URL to libcurl: still no credentials
      {"http://user:pa/ss@h/x", "http://h/x"},
      {"user:PASS@h/x", "h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::redact_url(c.url), c.shown) << c.url;
}
