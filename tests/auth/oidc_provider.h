// A local identity provider shaped like a standard OpenID Connect server, for the renewal and the
// sign-out: the realm's token endpoint with rotating refresh tokens (each renews once; sending a
// spent one again counts as reuse and revokes the whole chain, as providers with reuse detection
// do), its revocation endpoint and the discovery document that names it. A renewal can be made
// and then answered late (a stall) or not at all (the connection drops).
#pragma once

#include "support/http_server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace authtest {

class OidcProvider {
 public:
  static constexpr const char* kTokenPath = "/realms/ostrel/protocol/openid-connect/token";
  static constexpr const char* kRevokePath = "/realms/ostrel/protocol/openid-connect/revoke";
  static constexpr const char* kDiscoveryPath = "/realms/ostrel/.well-known/openid-configuration";

  // A refresh token that renews once.
  std::string grant() {
    std::lock_guard l(m_);
    return issue_locked();
  }
  void stall(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    stall_ = d;
  }
  void drop_answers(bool on) {
    std::lock_guard l(m_);
    drop_ = on;
  }
  void offer_revocation(bool on) {
    std::lock_guard l(m_);
    revocation_ = on;
  }
  int refreshes() const {
    std::lock_guard l(m_);
    return refreshes_;
  }
  int reuses() const {
    std::lock_guard l(m_);
    return reuses_;
  }
  std::vector<std::string> revoked() const {
    std::lock_guard l(m_);
    return revoked_;
  }
  // The refresh token and the access token of the last renewal.
  std::pair<std::string, std::string> last_issued() const {
    std::lock_guard l(m_);
    return {last_refresh_, last_access_};
  }
  bool valid(const std::string& refresh_token) const {
    std::lock_guard l(m_);
    return live_.count(refresh_token) > 0;
  }
  const testsupport::HttpServer& server() const { return server_; }

  static std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::stringstream s(body);
    std::string kv;
    while (std::getline(s, kv, '&')) {
      auto eq = kv.find('=');
      out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    return out;
  }

 private:
  using Reply = testsupport::HttpReply;

  std::string issue_locked() {
    std::string t = "rt-" + std::to_string(++issued_);
    live_.insert(t);
    return t;
  }

  static Reply json(int status, std::string body) {
    return Reply(status, std::move(body), {{"Content-Type", "application/json"}});
  }

  Reply handle(const testsupport::HttpRequest& r) {
    std::lock_guard l(m_);
    if (r.target == kDiscoveryPath) {
      std::string doc =
          R"({"issuer":")" + server_.url("/realms/ostrel") + R"(","token_endpoint":")" + server_.url(kTokenPath) + '"';
      if (revocation_) doc += R"(,"revocation_endpoint":")" + server_.url(kRevokePath) + '"';
      return json(200, doc + "}");
    }
    auto f = form(r.body);
    if (r.target == kRevokePath) {
      revoked_.push_back(f["token"]);
      live_.erase(f["token"]);
      return Reply(200, "");
    }
    if (r.target != kTokenPath || f["grant_type"] != "refresh_token")
      return json(400, R"({"error":"invalid_request"})");
    ++refreshes_;
    const std::string& sent = f["refresh_token"];
    if (used_.count(sent)) {
      ++reuses_;
      live_.clear();  // reuse detected: every token of the chain is revoked
      return json(400, R"({"error":"invalid_grant","error_description":"Refresh token reused"})");
    }
    if (!live_.erase(sent)) return json(400, R"({"error":"invalid_grant","error_description":"Token is not active"})");
    used_.insert(sent);
    last_refresh_ = issue_locked();
    last_access_ = "at-" + std::to_string(issued_);
    Reply reply = json(200, R"({"access_token":")" + last_access_ + R"(","token_type":"Bearer","expires_in":300,)" +
                                R"("refresh_token":")" + last_refresh_ + R"("})");
    reply.delay = stall_;  // renewed at once, answered late
    reply.drop = drop_;
    return reply;
  }

  mutable std::mutex m_;
  std::set<std::string> live_, used_;
  std::vector<std::string> revoked_;
  int issued_ = 0, refreshes_ = 0, reuses_ = 0;
  std::string last_refresh_, last_access_;
  std::chrono::milliseconds stall_{0};
  bool drop_ = false;
  bool revocation_ = true;
  testsupport::HttpServer server_{[this](const testsupport::HttpRequest& r) { return handle(r); }};
};

}  // namespace authtest
