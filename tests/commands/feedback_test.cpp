// `send_feedback` against local stand-ins for the chat webhook and the feedback API: the order
// and bodies of the three requests, what reaches the page, and no credential in any log line.
#include "commands/feedback/feedback_commands.h"

#include "support/commands.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using core::json;
namespace fb = commands::feedback;

constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kHookPath = "/services/T00000000/B0000000000/SECRETSECRETSECRETSECRET";

// Wires the feedback commands to one local server that plays both the webhook and the API. The
// handler reads the two status members at each request, so a test can change them between calls.
// They are declared before the server and therefore outlive it.
struct Feedback : ::testing::Test {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  int hook_status = 200, record_status = 201;
  testsupport::HttpServer server{[this](const testsupport::HttpRequest& r) {
    if (r.target == kHookPath) return testsupport::HttpReply(hook_status, "ok");
    if (r.target == "/api/v3/rest/people") return testsupport::HttpReply(200, R"({"id":7,"name":"x"})");
    // Any target other than the webhook and the person request lands here, so record_status steers
    // only the record.
    return testsupport::HttpReply(record_status, record_status < 300 ? "{}" : "record refused");
  }};
  // The fixture keeps a pointer to the same object it hands to the app. Tests rely on this when
  // they edit the webhook URL after construction and expect the next call to use it.
  std::shared_ptr<fb::FeedbackConfig> config = std::make_shared<fb::FeedbackConfig>();
  testsupport::LogCapture logs{"commands::feedback"};

  Feedback() {
    d.install(fb::feedback_commands());
    config->webhook_url = server.url(kHookPath);
    config->api_key = kKey;
    config->rest_base = server.url("/api");
    config->version = "0.1.38";
    config->platform = "linux x86_64";
    t.app->manage(config);
  }
  // Runs after each test of this fixture, so failure paths are searched too. The body executes
  // before members are destroyed, which keeps logs usable here.
  ~Feedback() override {
    for (auto& l : logs.lines()) {
      EXPECT_EQ(l.find(kKey), std::string::npos) << l;
      EXPECT_EQ(l.find("SECRETSECRET"), std::string::npos) << l;
    }
  }
  dispatch::Reply call(json args) {
    return testsupport::call_command(d, "send_feedback", std::move(args));
  }
};

TEST_F(Feedback, GeneralFeedbackGoesToTheWebhookThePersonAndTheRecord) {
  auto r = call({{"feedback", "Hi <!channel> & <https://x.example|click>"}, {"feedbackType", "Bug Report"},
                 {"userEmail", "john.doe_smith@example.com"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, std::string("POST ") + kHookPath);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "PUT /api/v3/rest/people");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /api/v3/rest/feedback-sources/826/records");
  // The API key belongs to the two API requests only and must not travel to the webhook.
  EXPECT_FALSE(reqs[0].header("X-Ostrel-Api-Key"));
  EXPECT_EQ(reqs[1].header("X-Ostrel-Api-Key"), kKey);
  EXPECT_EQ(reqs[2].header("x-ostrel-api-key"), kKey);

  auto hook = json::parse(reqs[0].body);
  EXPECT_EQ(hook["text"], "New Bug Report from Ostrel Recorder");
  EXPECT_EQ(hook["blocks"][0]["text"]["text"], "\xF0\x9F\x93\xA3 New Bug Report from Ostrel Recorder");
  // Ampersands and angle brackets reach the webhook as entities, so typed text is not taken for a
  // mention or a link. The record further down carries the same feedback unescaped.
  EXPECT_EQ(hook["blocks"][1]["text"]["text"], "Hi &lt;!channel&gt; &amp; &lt;https://x.example|click&gt;");
  EXPECT_EQ(hook["blocks"][2]["fields"][2]["text"], "*Email:*\njohn.doe_smith@example.com");
  EXPECT_EQ(hook["blocks"][2]["fields"][1]["text"], "*Platform:*\nlinux x86_64");
  EXPECT_FALSE(hook["blocks"][2].contains("text"));

  // Compared as text, so key order counts as well. The local part john.doe_smith splits at the dot
  // and the underscore into john, doe and smith; the first piece is the first name and the rest
  // are joined by spaces.
  EXPECT_EQ(reqs[1].body, R"({"first_name":"john","last_name":"doe smith","email":"john.doe_smith@example.com","boundary":"external"})");
  auto rec = json::parse(reqs[2].body);
  EXPECT_EQ(rec.begin().key(), "person_id");
  // 7 is the id from the server's reply to the person request, so that request has to finish
  // before the record is built.
  EXPECT_EQ(rec["person_id"], 7);
  EXPECT_TRUE(rec["external_id"].get<std::string>().starts_with("recorder-feedback-"));
  EXPECT_TRUE(rec["display_ts"].get<std::string>().ends_with("+00:00"));
  ASSERT_EQ(rec["fields"].size(), 5u);
  EXPECT_EQ(rec["fields"][0], (json{{"category", "content"}, {"type", "string"}, {"name", "feedback"},
                                    {"value", "Hi <!channel> & <https://x.example|click>"}}));
  EXPECT_TRUE(logs.contains("info Created/updated Ostrel person with id: 7"));
  EXPECT_TRUE(logs.contains("info Feedback sent to Ostrel successfully (source: 826)"));
}

TEST_F(Feedback, ACallRatingWithoutEmailSkipsThePerson) {
  // A null email counts as no email: there is no person request, and both bodies say "Not
  // provided".
  auto r = call({{"feedback", ""}, {"feedbackType", "Call Rating"}, {"rating", 4}, {"userEmail", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/v3/rest/feedback-sources/827/records");
  auto rec = json::parse(reqs[1].body);
  EXPECT_FALSE(rec.contains("person_id"));
  EXPECT_TRUE(rec["external_id"].get<std::string>().starts_with("recorder-rating-"));
  std::vector<std::string> values;
  // The conversion to std::string throws on any other JSON type, so this also checks that the
  // rating 4 is sent as the string "4".
  for (auto& f : rec["fields"]) values.push_back(f["value"]);
  EXPECT_EQ(values, (std::vector<std::string>{"4", "Unknown Recording", "unknown", "0.1.38", "linux x86_64", "Not provided"}));
  EXPECT_EQ(json::parse(reqs[0].body)["blocks"][2]["fields"][2]["text"], "*Email:*\nNot provided");

  // Another case of the words is general feedback; its rating is ignored.
  ASSERT_TRUE(call({{"feedback", "x"}, {"feedbackType", "call rating"}, {"rating", 5}}).ok);
  EXPECT_EQ(server.requests().back().target, "/api/v3/rest/feedback-sources/826/records");
}

TEST_F(Feedback, OnlyTheWebhookDecidesTheAnswer) {
  hook_status = 500;
  EXPECT_EQ(call({{"feedback", "x"}, {"feedbackType", "Feedback"}}).error, "Failed to send feedback: 500 Internal Server Error");
  // No email was given, so the expected two requests are the webhook and the record.
  EXPECT_EQ(server.requests().size(), 2u);  // the record was still sent
  hook_status = 200;
  record_status = 500;
  EXPECT_TRUE(call({{"feedback", "x"}, {"feedbackType", "Feedback"}}).ok);
  // A refused record leaves the reply ok and appears only in the log, with the status and the
  // response body.
  EXPECT_TRUE(logs.contains("error Failed to send feedback to Ostrel: Ostrel feedback submission failed: 500 Internal Server Error - record refused"));

  // Nothing is expected to listen on port 1, so the connection itself fails. Error texts for such
  // failures often include the URL, and its path is a credential, so neither part of it may reach
  // the page.
  config->webhook_url = "http://127.0.0.1:1/services/T00000000/B0000000000/SECRETSECRETSECRETSECRET";
  auto r = call({{"feedback", "x"}, {"feedbackType", "Feedback"}});
  EXPECT_TRUE(r.error.starts_with("Failed to send feedback: ")) << r.error;
  EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("/services"), std::string::npos) << r.error;

  auto configured = [&] { return testsupport::call_command(d, "is_feedback_configured", json::object()); };
  EXPECT_EQ(configured().value, true);
  config->webhook_url.clear();
  EXPECT_EQ(configured().value, false);
  EXPECT_EQ(call({{"feedback", "x"}, {"feedbackType", "Feedback"}}).error, fb::kNotConfigured);
  // The webhook URL is still empty here, yet the reply names the missing argument: arguments are
  // checked before the configuration.
  EXPECT_TRUE(call({{"feedbackType", "Feedback"}}).error.starts_with("invalid args `feedback` for command `send_feedback`"));
}

TEST(FeedbackPerson, NamesComeFromTheLocalPart) {
  // The part before the @ is split at dots and underscores. "a..b" gives a, an empty piece and b,
  // so the joined last name is " b" with its leading space kept. With no second piece the last
  // name is "User", even for an empty address, and without an @ the whole text is used.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Ann.Lee_Smith@x.io", "Ann", "Lee Smith"}, {"solo@x.io", "solo", "User"},
      {"a..b@x.io", "a", " b"},                 {"", "", "User"},
      {"no-at-sign", "no-at-sign", "User"},
  };
  for (auto [email, first, last] : cases) EXPECT_EQ(fb::person_names(email), std::make_pair(std::string(first), std::string(last))) << email;
}

}  // namespace
