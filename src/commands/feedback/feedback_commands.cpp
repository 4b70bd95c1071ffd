/*
 * Delivers one submission twice over blocking HTTP: first as a Slack webhook message, then as a
 * record in the Ostrel REST API. The command copies its arguments into a Submission and runs
 * send_feedback as a blocking network job with its own copy of the configuration. When an e-mail
 * address is given, the REST leg first creates or updates a person, whose id the record then
 * carries. A webhook failure is held back until the REST leg has been tried and is thrown at the
 * end, while REST failures end in the log.
 */
#include "commands/feedback/feedback_commands.h"

#include "feedback_build_settings.h"
#include "core/log.h"
#include "core/time.h"
#include "core/version.h"
#include "auth/graphql/client.h"
#include "net/http.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace commands::feedback {

using core::json;

namespace {

const auto& log() { return core::module_logger<"commands::feedback">(); }

constexpr const char* kCallRating = "Call Rating";

// Works in a single pass over the input, so the ampersand that begins an escape is never escaped a
// second time. Chained replacements would have to handle the ampersand first to get the same
// result.
std::string escape_markup(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Only a missing address gets the placeholder; an address that is present but empty is passed on
// as an empty string.
std::string email_text(const Submission& s) { return s.user_email ? *s.user_email : "Not provided"; }

// The value is a string whatever `type` says, so a rating of 4 goes out as type "integer" with the
// value "4".
json field(const char* category, const char* type, const char* name, std::string value) {
  return {{"category", category}, {"type", type}, {"name", name}, {"value", std::move(value)}};
}

json mrkdwn(std::string text) { return {{"type", "mrkdwn"}, {"text", std::move(text)}}; }

// Answer of one REST call: the error text, or nothing on a 2xx status (the body in `body`).
struct RestCall {
  std::optional<std::string> error;
  std::string body;
};

// The two prefixes tell the failures apart in the log: `transport_prefix` when no response came
// back, `status_prefix` when one came with a status outside 200 to 299. The second text includes
// the response body, so callers pass the error through `core::log_text` before logging it.
RestCall rest(const FeedbackConfig& c, const std::string& method, const std::string& path, const json& body,
              const std::string& transport_prefix, const std::string& status_prefix) {
  net::Request req;
  req.method = method;
  req.url = c.rest_base + path;
  req.headers = {{"X-Ostrel-Api-Key", c.api_key}, {"Content-Type", "application/json"}};
  // With the `replace` handler, invalid UTF-8 in page-supplied text becomes the replacement
  // character. The default handler would throw a JSON exception here, outside the try block below,
  // which handles net::Error alone.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  net::Response res;
  try {
    res = net::perform(req);
  } catch (const net::Error& e) {
    return {transport_prefix + net::failure_reason(e), {}};
  }
  if (res.status < 200 || res.status > 299)
    return {status_prefix + auth::graphql::status_line(res.status) + " - " + res.body, {}};
  return {std::nullopt, std::move(res.body)};
}

// A failed request or an unusable answer gives an empty result after one warning, so the feedback
// record is still sent, just without a `person_id`.
std::optional<std::int64_t> create_or_update_person(const FeedbackConfig& c, const std::string& email) {
  auto [first, last] = person_names(email);
  json body = {{"first_name", first}, {"last_name", last}, {"email", email}, {"boundary", "external"}};
  auto r = rest(c, "PUT", "/v3/rest/people", body, "Failed to create person in Ostrel: ", "Ostrel create person failed: ");
  std::string error;
  if (r.error) {
    error = *r.error;
  } else {
    try {
      auto j = core::parse_limited(r.body, 64);
      // The type is checked before the value is read, and the error thrown here is caught a few
      // lines below, so a malformed answer ends in the same warning as a failed request.
      if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer())
        throw core::Error("missing field `id`");
      // The JSON library stores non-negative integers as unsigned, and converting one above
      // INT64_MAX would turn it negative: 9223372036854775808 would become -9223372036854775808.
      if (j["id"].is_number_unsigned() && j["id"].get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        throw core::Error("`id` is out of range");
      const auto id = j["id"].get<std::int64_t>();
      log()->info("Created/updated Ostrel person with id: {}", id);
      return id;
    } catch (const core::Error& e) {
      error = "Failed to parse Ostrel person response: " + e.text();
    }
  }
  log()->warn("Failed to create Ostrel person: {}", core::log_text(error));
  return std::nullopt;
}

}  // namespace

FeedbackConfig build_config() {
  FeedbackConfig c;
  c.webhook_url = OSTREL_FEEDBACK_WEBHOOK_URL;
  c.api_key = OSTREL_FEEDBACK_API_KEY;
  // The paths given to `rest` start with a slash, so trailing slashes are stripped to avoid
  // doubling them. A value made only of slashes ends up empty, which send_feedback treats as an
  // unconfigured API.
  c.rest_base = OSTREL_FEEDBACK_REST_BASE;
  while (!c.rest_base.empty() && c.rest_base.back() == '/') c.rest_base.pop_back();
  c.version = core::kAppVersion;
  c.platform = "linux x86_64";
  return c;
}

FeedbackConfig config_of(const core::AppHandle& app) {
  if (auto c = app->try_state<FeedbackConfig>()) return *c;
  return build_config();
}

json slack_message(const Submission& s, const FeedbackConfig& c) {
  // The escaped copy is for the top-level text and the mrkdwn fields. The header block is
  // plain_text, where mrkdwn syntax is not interpreted, so it takes the type as it was given.
  const std::string type = escape_markup(s.feedback_type);
  return {{"text", "New " + type + " from Ostrel Recorder"},
          {"blocks",
           {{{"type", "header"},
             {"text", {{"type", "plain_text"}, {"text", "\xF0\x9F\x93\xA3 New " + s.feedback_type + " from Ostrel Recorder"}}}},
            {{"type", "section"}, {"text", mrkdwn(escape_markup(s.feedback))}},
            {{"type", "section"},
             {"fields",
              {mrkdwn("*Version:*\n" + c.version), mrkdwn("*Platform:*\n" + c.platform),
               mrkdwn("*Email:*\n" + escape_markup(email_text(s))), mrkdwn("*Type:*\n" + type)}}}}}};
}

// Splits the local part at each dot or underscore; the first piece is the first name and the rest,
// joined by spaces, the last name. "ana.maria_lopez@..." gives "ana" and "maria lopez", while
// "sam@..." has no separator and gives "sam" and "User". Without an "@" the whole string counts as
// the local part.
std::pair<std::string, std::string> person_names(const std::string& email) {
  const std::string local = email.substr(0, email.find('@'));
  // Starting with one empty piece keeps `pieces.back()` valid for the first character and makes an
  // empty local part yield an empty first name with "User".
  std::vector<std::string> pieces(1);
  for (char ch : local) {
    if (ch == '.' || ch == '_')
      pieces.emplace_back();
    else
      pieces.back() += ch;
  }
  if (pieces.size() == 1) return {local, "User"};
  std::string last;
  for (std::size_t i = 1; i < pieces.size(); ++i) last += (i > 1 ? " " : "") + pieces[i];
  return {pieces[0], last};
}

// Uses the same exact, case-sensitive comparison as feedback_record. The two must stay in step,
// since the source chosen here goes into the request path and has to match the fields in the
// record.
const char* feedback_source(const Submission& s) { return s.feedback_type == kCallRating ? "827" : "826"; }

json feedback_record(const Submission& s, const FeedbackConfig& c, std::optional<std::int64_t> person_id) {
  const bool rating = s.feedback_type == kCallRating;
  const auto millis = core::time::unix_millis(core::time::now());
  const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
  // The milliseconds alone could repeat for two submissions sent close together, so eight
  // characters of a random UUID are added. Each call builds a new id, so sending the same
  // submission again produces a different one.
  const std::string external_id =
      std::string(rating ? "recorder-rating-" : "recorder-feedback-") + std::to_string(millis) + "-" + uuid.substr(0, 8);
  json record = json::object();
  // Without a person the key is left out altogether rather than sent as null.
  if (person_id) record["person_id"] = *person_id;
  record["display_ts"] = core::time::to_rfc3339(core::time::now(), core::time::Offset::PlusZero);
  record["external_id"] = external_id;
  json fields = json::array();
  if (rating) {
    // A missing rating is sent as "0", so the record does not distinguish it from a rating of
    // zero.
    fields.push_back(field("metadata", "integer", "rating", std::to_string(s.rating.value_or(0))));
    fields.push_back(field("metadata", "string", "recording_title", s.recording_title.value_or("Unknown Recording")));
    fields.push_back(field("identifier", "string", "recording_id", s.recording_id.value_or("unknown")));
  } else {
    fields.push_back(field("content", "string", "feedback", s.feedback));
    fields.push_back(field("metadata", "string", "feedback_type", s.feedback_type));
  }
  fields.push_back(field("metadata", "string", "app_version", c.version));
  fields.push_back(field("metadata", "string", "platform", c.platform));
  fields.push_back(field("identity", "string", "email", email_text(s)));
  // The comment on a rating is optional and added only when there is text; other submissions carry
  // their feedback field even when it is empty.
  if (rating && !s.feedback.empty()) fields.push_back(field("content", "string", "feedback", s.feedback));
  record["fields"] = std::move(fields);
  return record;
}

void send_feedback(const Submission& s, const FeedbackConfig& c) {
  if (c.webhook_url.empty()) throw core::Error(kNotConfigured);
  // Remembers the webhook's failure instead of throwing at once, so that the REST delivery below
  // still runs.
  std::optional<std::string> failure;
  net::Request hook;
  hook.method = "POST";
  hook.url = c.webhook_url;
  hook.headers = {{"Content-Type", "application/json"}};
  hook.body = slack_message(s, c).dump(-1, ' ', false, json::error_handler_t::replace);
  try {
    auto res = net::perform(hook);
    if (res.status >= 200 && res.status <= 299) {
      log()->info("Feedback sent to Slack successfully");
    } else {
      // Keeps the status line alone, without the response body, because this text goes into the
      // exception thrown at the end.
      failure = auth::graphql::status_line(res.status);
      log()->error("Failed to send feedback to Slack: {}", *failure);
    }
  } catch (const net::Error& e) {
    failure = net::failure_reason(e);
    log()->error("Failed to send feedback to Slack: {}", core::log_text(*failure));
  }

  if (c.api_key.empty() || c.rest_base.empty()) {
    log()->warn("Failed to send feedback to Ostrel: the feedback API is not configured in this build");
  } else {
    std::optional<std::int64_t> person;
    // This has to come before the record is built, which takes the returned id.
    if (s.user_email) person = create_or_update_person(c, *s.user_email);
    const std::string source = feedback_source(s);
    auto r = rest(c, "POST", "/v3/rest/feedback-sources/" + source + "/records", feedback_record(s, c, person),
                  "Failed to send feedback to Ostrel: ", "Ostrel feedback submission failed: ");
    if (r.error)
      log()->error("Failed to send feedback to Ostrel: {}", core::log_text(*r.error));
    else
      log()->info("Feedback sent to Ostrel successfully (source: {})", source);
  }
  if (failure) throw core::Error("Failed to send feedback: " + *failure);
}

dispatch::CommandTable feedback_commands() {
  return {
      // Whether the build can send feedback, so the page offers it only then.
      dispatch::Command::async("is_feedback_configured",
                               [](const dispatch::Args& a) -> dispatch::AsyncBody {
                                 return [app = a.app()]() -> runtime::Awaitable<json> {
                                   co_return !config_of(app).webhook_url.empty();
                                 };
                               }),
      dispatch::Command::async("send_feedback", [](const dispatch::Args& a) -> dispatch::AsyncBody {
        // The arguments are copied out here because the returned body runs later and captures only
        // `app` and `s`, both by value.
        Submission s;
        s.feedback = a.get<std::string>("feedback");
        s.feedback_type = a.get<std::string>("feedbackType");
        s.user_email = a.opt<std::string>("userEmail");
        s.rating = a.opt<std::int32_t>("rating");
        s.recording_id = a.opt<std::string>("recordingId");
        s.recording_title = a.opt<std::string>("recordingTitle");
        return [app = a.app(), s]() -> runtime::Awaitable<json> {
          auto run = [s, c = config_of(app)] { send_feedback(s, c); };
          // One submission can make up to three HTTP requests in a row (webhook, person, record),
          // so they run on a blocking thread while the coroutine waits.
          auto op = app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(run));
          co_await std::move(op);
          co_return nullptr;
        };
      }),
  };
}

}  // namespace commands::feedback
