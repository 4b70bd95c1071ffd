#include "net/http.h"

#include <gtest/gtest.h>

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
