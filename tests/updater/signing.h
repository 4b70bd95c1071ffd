// Update fixtures signed with Debian's minisign: a key pair made for the test (no password),
// signatures in the current ("ED") and legacy ("Ed") forms, and the manifest's base64 forms.
#pragma once

#include "support/http_server.h"
#include "support/test_app.h"
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -p " + q(dir_ / "key.pub") + " -s " + q(dir_ / "key.sec"));
  }
  // The configuration's form: the public-key file in base64.
  std::string pubkey() const { return updater::minisign::base64_encode(read_all(dir_ / "key.pub")); }
  // The ".minisig" text of `data`.
  std::string sign(const std::string& data, bool legacy = false, const std::string& trusted = "release") const {
    const auto file = dir_ / "payload";
    write_all(file, data);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(dir_ / "key.sec") + " -m " + q(file) + " -x " +
        q(dir_ / "payload.sig") + " -t " + q(std::filesystem::path(trusted)));
    return read_all(dir_ / "payload.sig");
  }

 private:
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& cmd) {
    const std::string full = cmd + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  std::filesystem::path dir_;
};

// A local server answering fixed replies by request target; 404 for anything else.
class RouteServer {
 public:
  void route(const std::string& target, HttpReply r) {
    std::lock_guard l(m_);
    routes_[target] = std::move(r);
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  std::mutex m_;
  std::map<std::string, HttpReply> routes_;
  HttpServer server_{[this](const HttpRequest& r) {
    std::lock_guard l(m_);
    auto it = routes_.find(r.target);
    return it == routes_.end() ? HttpReply(404, "no") : it->second;
  }};
};

}  // namespace testsupport
