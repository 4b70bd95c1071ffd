// The workspace GraphQL client against a local stand-in of the API: the exact bodies and headers,
// the error ladder, the results and what reaches the logs.
#include "auth/graphql/client.h"
#include "auth/graphql/queries.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

using authtest::CloudFixture;
using core::json;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// The marker "SECRET" sits in this token and in the stored refresh token, so a log check can
// search for that one word and catch either of them.
const std::string kToken = "tok-SECRET-access-123";

// Each test gets a signed-in application whose API is a local server that gives every request the
// current `reply`, whatever its path or body. A test sets the reply, runs a command through
// `call`, then inspects the result, the recorded requests or the captured logs. `m` guards
// `reply`, because the handler reads it while the test body may replace it.
struct GraphQL : CloudFixture {
  std::mutex m;
  // A valid answer with no workspaces, so a test that never calls `answer` still sees
  // `get_workspaces` succeed.
  HttpReply reply{200, R"([{"data":{"my_users":[]}}])"};
  // Declared after `m` and `reply` on purpose: members are destroyed in reverse order, so the
  // server goes away while the two things its handler uses still exist.
  testsupport::HttpServer server{[this](const HttpRequest&) {
    std::lock_guard l(m);
    return reply;
  }};
  GraphQL() {
    use_server(server);
    store(kToken, "refresh-SECRET", 3600);
  }
  // The reply stays in force for all later requests until the next call; it is not a queue with
  // one entry per request.
  void answer(HttpReply r) {
    std::lock_guard l(m);
    reply = std::move(r);
  }
};

const json kWorkspaces = {{"useStaging", false}};
const json kCreate = {{"filename", "rec.m4a"}, {"filesize", 1234567}, {"workspaceId", "42"}, {"useStaging", false}};
// The workspace id is empty here, unlike in `kCreate`, to cover a header that is sent with an
// empty value.
const json kComplete = {{"callId", 77},
                        {"uploadId", "up-1"},
                        {"etags", {"\"e1\"", "\"e2\""}},
                        {"workspaceId", ""},
                        {"useStaging", false}};

// Builds the expected request: an array holding one operation. Only `query` is escaped, by way of
// `json(...).dump()`, which turns its quotes and line breaks into JSON escapes. `op` and
// `variables` are pasted in as they are, so `variables` must already be JSON text with its keys in
// the order the client writes them; "{}" ends the body with `"variables":{}}]`.
std::string body_of(const char* op, const char* query, const std::string& variables) {
  return std::string(R"([{"operationName":")") + op + R"(","query":)" + json(query).dump() +
         R"(,"variables":)" + variables + "}]";
}

TEST_F(GraphQL, SendsTheExactBodyAndHeadersOfEachOperation) {
  struct Case {
    const char* command;
    json args;
    HttpReply reply;
    std::string body;
    // `nullopt` means the header must be absent, while "" means it must be present and empty; the
    // comparison of optionals below tells the two apart.
    std::optional<std::string> org_key;
  } cases[] = {
      {"get_workspaces", kWorkspaces, {200, R"([{"data":{"my_users":[]}}])"},
       body_of(auth::graphql::kMyUsersOperation, auth::graphql::kMyUsersQuery, "{}"), std::nullopt},
      {"create_upload", kCreate,
       {200, R"([{"data":{"call_create_upload":{"upload_id":"u","call_id":1,"upload_part_urls":[],"chunk_size":5}}}])"},
       body_of(auth::graphql::kCreateUploadOperation, auth::graphql::kCreateUploadQuery,
               R"({"in":{"filename":"rec.m4a","filesize":1234567,"in_mobile_app":false}})"),
       "42"},
      {"complete_upload", kComplete, {200, R"([{"data":{"call_complete_upload":{"ok":true}}}])"},
       body_of(auth::graphql::kCompleteUploadOperation, auth::graphql::kCompleteUploadQuery,
               R"({"in":{"call_id":77,"etags":["\"e1\"","\"e2\""],"upload_id":"up-1"}})"),
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    answer(c.reply);
    // The server keeps its requests across the cases of this loop, so the count is taken first.
    // Exactly one more afterwards also proves that the command did not send its request twice.
    auto before = server.requests().size();
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& q = reqs.back();
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/v1/graphql");
    EXPECT_EQ(q.body, c.body);
    EXPECT_EQ(q.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("x-hasura-role"), "user");
    EXPECT_EQ(q.header("x-ostrel-organization-key"), c.org_key);
    // Our headers go out in their order.
    std::vector<std::string> ours;
    // Headers that the HTTP library adds by itself, such as Host, are skipped, so only the
    // relative order of the client's own four is compared.
    for (const auto& [k, v] : q.headers)
      if (k == "Authorization" || k == "Content-Type" || k == "x-hasura-role" || k == "x-ostrel-organization-key")
        ours.push_back(k);
    std::vector<std::string> want = {"Authorization", "Content-Type", "x-hasura-role"};
    if (c.org_key) want.push_back("x-ostrel-organization-key");
    EXPECT_EQ(ours, want);
  }
}

// The body test builds its expectation from these same constants and so cannot notice an edited
// query. The byte counts do: even a changed space or line break inside a query shifts its length.
TEST_F(GraphQL, QueryTextsHaveTheirExactLengths) {
  EXPECT_EQ(std::string(auth::graphql::kMyUsersQuery).size(), 243u);
  EXPECT_EQ(std::string(auth::graphql::kCreateUploadQuery).size(), 275u);
  EXPECT_EQ(std::string(auth::graphql::kCompleteUploadQuery).size(), 190u);
}

// The cases follow the order in which an answer is judged: HTTP status, JSON syntax, a top-level
// `errors` object, array shape, emptiness, `errors` in the first result, and last the data. The
// 401 case has a valid JSON body yet is reported by its status. `"errors":null` beside good data
// still fails, so the key's presence decides, not its value. Quoted errors come out with sorted
// keys: `{"b":1,"a":2}` becomes `{"a":2,"b":1}`.
TEST_F(GraphQL, EachFailureGivesItsText) {
  // Long enough to show that the error text quotes the whole body instead of a shortened preview.
  const std::string big_error(3000, 'x');
  struct Case {
    HttpReply reply;
    std::string text;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  } cases[] = {
      {{401, R"({"message":"jwt expired"})"}, R"(GraphQL request failed: 401 Unauthorized - {"message":"jwt expired"})"},
      {{500, big_error}, "GraphQL request failed: 500 Internal Server Error - " + big_error},
      {{599, "odd"}, "GraphQL request failed: 599 <unknown status code> - odd"},
      {{200, "<html>"}, "Failed to parse JSON: ", true},
      {{200, R"({"errors":[{"message":"denied","extensions":{"path":"$","code":"access-denied"}}]})"},
       R"(Hasura error: [{"extensions":{"code":"access-denied","path":"$"},"message":"denied"}])"},
      {{200, "{}"}, "Expected array response"},
      {{200, R"("text")"}, "Expected array response"},
      {{200, "[]"}, "Empty response from server"},
      {{200, R"([{"errors":null,"data":{"my_users":[]}}])"}, "GraphQL errors: null"},
      {{200, R"([{"errors":[{"b":1,"a":2}]}])"}, R"(GraphQL errors: [{"a":2,"b":1}])"},
      {{200, "[{}]"}, "Failed to deserialize response: invalid type: null, expected a map"},
      {{200, R"([{"data":{"my_users":[{"id":1}]}}])"}, "Failed to deserialize response: missing field `organization`"},
      {{200, R"([{"data":{"my_users":[{"id":1,"organization":{"id":"7","name":"A","segment_identifier":"a"}}]}}])"},
       "Failed to deserialize response: invalid type: string \"7\", expected i64"},
  };
  for (auto& c : cases) {
    // Shortened because one of the bodies is 3000 characters long.
    SCOPED_TRACE(c.reply.body.substr(0, 80));
    answer(c.reply);
    auto r = call("get_workspaces", kWorkspaces);
    ASSERT_FALSE(r.ok);
    if (c.prefix)
      EXPECT_EQ(r.error.rfind(c.text, 0), 0u) << r.error;
    else
      EXPECT_EQ(r.error, c.text);
  }
}

// The same broken transfer gives different texts depending on the status. With 200 the read
// failure itself is the error; with 503 the status wins and the unreadable body counts as empty,
// so the text ends right after "- " and quotes none of the partial body.
TEST_F(GraphQL, FailedReadsAreToldApart) {
  HttpReply cut{200, std::string(2000, ' ')};
  cut.cut_after = 100;
  answer(cut);
  auto r = call("get_workspaces", kWorkspaces);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Failed to read response: ", 0), 0u) << r.error;

  HttpReply cut_error{503, std::string(2000, 'z')};
  cut_error.cut_after = 100;
  answer(cut_error);
  r = call("get_workspaces", kWorkspaces);
  EXPECT_EQ(r.error, "GraphQL request failed: 503 Service Unavailable - ");

  // Starts from the configuration in force and changes only the production API address; the
  // fixture's destructor drops the override again.
  auth::CloudConfig c = auth::cloud_config();
  c.api_production = "http://127.0.0.1:1";  // nothing listens there
  auth::set_cloud_config(c);
  r = call("get_workspaces", kWorkspaces);
  EXPECT_EQ(r.error.rfind("Request failed: ", 0), 0u) << r.error;
}

// The second result in the array has an empty list, so three workspaces prove that only the first
// result is read. The repeated organization 10 is kept, and the unknown field `extra` is dropped.
TEST_F(GraphQL, WorkspacesComeFromTheFirstResultInOrder) {
  testsupport::LogCapture logs("auth::graphql");
  answer({200, R"([{"data":{"my_users":[
      {"id":1,"organization":{"id":10,"name":"Acme","segment_identifier":"acme","extra":true}},
      {"id":2,"organization":{"id":20,"name":"Beta","segment_identifier":"beta"}},
      {"id":3,"organization":{"id":10,"name":"Acme","segment_identifier":"acme"}}]}},
    {"data":{"my_users":[]}}])"});
  auto r = call("get_workspaces", kWorkspaces);
  ASSERT_TRUE(r.ok) << r.error;
  // Comparing the dumped text pins the order of the keys as well as that of the workspaces.
  EXPECT_EQ(r.value.dump(), R"([{"id":10,"name":"Acme","segment_identifier":"acme"},)"
                            R"({"id":20,"name":"Beta","segment_identifier":"beta"},)"
                            R"({"id":10,"name":"Acme","segment_identifier":"acme"}])");
  EXPECT_TRUE(logs.contains("info [GraphQL] Got 3 workspaces"));
  EXPECT_TRUE(logs.contains("info [GraphQL] Fetching workspaces (staging: false)"));
  EXPECT_TRUE(logs.contains("info [GraphQL] Got access token"));
  EXPECT_TRUE(logs.contains("info [GraphQL] Using endpoint: " + server.url("/v1/graphql") + " (hasura: true)"));

  answer({200, R"([{"data":{"my_users":[]}}])"});
  r = call("get_workspaces", kWorkspaces);
  // No workspaces must reach the page as an empty array, not as null.
  EXPECT_EQ(r.value, json::array());
  EXPECT_TRUE(logs.contains("info [GraphQL] Got 0 workspaces"));
}

// The sign-in was stored with `staging` false, yet the call succeeds: the argument picks the
// endpoint, and the stored flag does not block it.
TEST_F(GraphQL, StagingGoesToTheStagingEndpoint) {
  auto r = call("get_workspaces", {{"useStaging", true}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(server.requests().back().target, "/staging/v1/graphql");
}

// The answer lists `chunk_size` first and `upload_id` last, but the result has its own fixed key
// order. `r.ok` says whether the command worked, while `r.value` carries the server's own `ok`
// flag, so false there is an ordinary result.
TEST_F(GraphQL, UploadResultsKeepTheirOrderAndOkFalseIsNoFailure) {
  testsupport::LogCapture logs("auth::graphql");
  answer({200, R"([{"data":{"call_create_upload":{"chunk_size":5242880,"upload_part_urls":["https://s3.example/p1?X-Amz-Signature=SIG1"],"call_id":9,"upload_id":"up"}}}])"});
  auto r = call("create_upload", kCreate);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(),
            R"({"upload_id":"up","call_id":9,"upload_part_urls":["https://s3.example/p1?X-Amz-Signature=SIG1"],"chunk_size":5242880})");
  // A create answer whose data does not fit is reported without its data.
  answer({200, R"([{"data":{"call_create_upload":{"upload_part_urls":["https://s3.example/p2?X-Amz-Signature=SIG2"]}}}])"});
  r = call("create_upload", kCreate);
  EXPECT_EQ(r.error, "Failed to deserialize response: missing field `upload_id`");
  // The upload addresses carry signatures, which must stay out of the logs on success and on
  // failure alike; "SIG" matches the signatures of both answers.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SIG"), std::string::npos) << line;
  EXPECT_TRUE(logs.contains("error [GraphQL] Failed to deserialize: missing field `upload_id`"));

  answer({200, R"([{"data":{"call_complete_upload":{"ok":false}}}])"});
  r = call("complete_upload", kComplete);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, json(false));
}

TEST_F(GraphQL, LogsQuoteErrorsButNeverTheToken) {
  testsupport::LogCapture logs("auth::graphql");
  testsupport::LogCapture store_logs("auth::token_store");
  answer({200, R"({"errors":[{"message":"no","code":1}]})"});
  call("get_workspaces", kWorkspaces);
  EXPECT_TRUE(logs.contains(R"(error [GraphQL] Hasura errors: [{"code":1,"message":"no"}])"));
  answer({401, "expired"});
  call("get_workspaces", kWorkspaces);
  EXPECT_TRUE(logs.contains("error [GraphQL] Request failed with status 401 Unauthorized: expired"));
  // For workspaces the log line does quote the data that did not fit, unlike the one for
  // `create_upload`, whose data holds signed addresses.
  answer({200, R"([{"data":{"my_users":[{"id":1}]}}])"});
  call("get_workspaces", kWorkspaces);
  EXPECT_TRUE(logs.contains(R"(error [GraphQL] Failed to deserialize: missing field `organization` - Data: {"my_users":[{"id":1}]})"));
  for (const auto* l : {&logs, &store_logs})
    for (const auto& line : l->lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// A cut at 500 bytes must not leave half a UTF-8 character. With 499 letters before it, "é" would
// end at byte 501, so the prefix stops at 499; with 498 letters it ends exactly at 500 and is kept
// whole.
TEST_F(GraphQL, RawPreviewStopsBeforeASplitCharacter) {
  // 499 ASCII bytes, then "é" (two bytes) at bytes 500-501, then padding to 600 bytes.
  std::string body = std::string(499, 'a') + "\xC3\xA9" + std::string(99, 'b');
  EXPECT_EQ(auth::graphql::utf8_prefix(body, 500), std::string(499, 'a'));
  EXPECT_EQ(auth::graphql::utf8_prefix("short", 500), "short");
  EXPECT_EQ(auth::graphql::utf8_prefix(std::string(498, 'a') + "\xC3\xA9" + "b", 500),
            std::string(498, 'a') + "\xC3\xA9");

  testsupport::LogCapture logs("auth::graphql");
  // The opening text is 32 bytes long, so 467 "p" bring the body to 499 and "é" straddles the
  // 500-byte limit of the logged preview. The opening must stay shorter than 499 bytes, or the
  // unsigned subtraction wraps around. The extra key `pad` does not disturb the parsing.
  std::string answer_body = R"([{"data":{"my_users":[]},"pad":")";
  answer_body += std::string(499 - answer_body.size(), 'p') + "\xC3\xA9" + std::string(80, 'q') + "\"}]";
  answer({200, answer_body});
  auto r = call("get_workspaces", kWorkspaces);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(logs.contains("info [GraphQL] Raw response: " + answer_body.substr(0, 499)));
  EXPECT_FALSE(logs.contains(answer_body.substr(0, 501)));
}

TEST_F(GraphQL, WithoutASignInNothingIsSent) {
  // Undoes the sign-in that the fixture's constructor stored.
  keyring->entry(auth::token_store::kService, auth::token_store::kAccount)->delete_password();
  auto r = call("get_workspaces", kWorkspaces);
  EXPECT_EQ(r.error, "Not authenticated");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GraphQL, ArgumentsAreCheckedBeforeAnyRequest) {
  json args = kCreate;
  // A fraction is valid JSON but no whole number of bytes, so the command is refused while its
  // arguments are read, and the error names the argument.
  args["filesize"] = 12.5;
  auto r = call("create_upload", args);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error.find("invalid args `filesize` for command `create_upload`"), std::string::npos) << r.error;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

namespace {

TEST_F(GraphQL, AnAnswerPastTheLimitIsRefused) {
  // 5 MiB of spaces between brackets is still a valid empty array, which would otherwise give
  // "Empty response from server"; the size alone causes this error.
  answer({200, "[" + std::string(5 << 20, ' ') + "]"});
  auto r = call("get_workspaces", kWorkspaces);
  EXPECT_EQ(r.error, "Failed to read response: request to " + server.url("/v1/graphql") +
                         " failed: the answer is larger than 4 MiB");
}

TEST_F(GraphQL, AHeaderValueWithALineBreakIsNeverSent) {
  json args = kCreate;
  // Sent as it stands, the line break would end the organization header and turn the rest into a
  // header of its own. The whole request is refused, and the error names the header concerned.
  args["workspaceId"] = "42\r\nX-Injected: yes";
  auto r = call("create_upload", args);
  EXPECT_EQ(r.error.rfind("Request failed: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("x-ostrel-organization-key"), std::string::npos) << r.error;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

namespace {

TEST(CloudConfig, PlainHttpOnlyReachesTheLoopbackHostThatLibcurlReads) {
  struct Case {
    const char* origin;
    bool taken;
  } cases[] = {
      {"https://api.example.com", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:9", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.1:1@127.0.0.2:8080", false},  // a user name and password, then another host
      {"https://user:pw@api.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.2", false},
      {"http://127.0.0.1:1?@evil.example", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::acceptable_origin(c.origin), c.taken) << c.origin;

  testsupport::LogCapture logs("auth");
  setenv("OSTREL_API_URL", "http://127.0.0.1:1@127.0.0.2:8080", 1);
  const auto config = auth::cloud_config();
  // Removed before the checks, so that later reads of the configuration in this process do not see
  // it.
  unsetenv("OSTREL_API_URL");
  // A refused address leaves the built-in default in place instead of failing.
  EXPECT_EQ(config.api_production, auth::CloudConfig{}.api_production);
  EXPECT_TRUE(logs.contains("[Auth] Ignoring OSTREL_API_URL: an address with a user name or password is not used"));
  // The log names the variable and the reason but must not repeat the refused address, which may
  // contain a password.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("127.0.0.2"), std::string::npos) << l;
}

}  // namespace
