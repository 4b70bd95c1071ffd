// `send_feedback`: the user's feedback or call rating as a chat-webhook message (what the page is
// told) and as a record in the cloud feedback API (best effort, only logged). The webhook address,
// the API key and the REST base are build settings from the build's environment; they never
// stand in a log line or in a text returned to the page.
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "dispatch/dispatch.h"

#include <cstdint>
#include <optional>
#include <string>

namespace commands::feedback {

inline constexpr const char* kNotConfigured = "Feedback is not configured in this build";

struct FeedbackConfig {
  std::string webhook_url;  // empty: feedback is not configured
  std::string api_key;      // empty (or no REST base): the cloud record is skipped
  std::string rest_base;    // without a trailing slash
  std::string version;
  std::string platform;  // operating system and processor, e.g. "linux x86_64"
};

// From the build's settings (OSTREL_FEEDBACK_WEBHOOK_URL, OSTREL_FEEDBACK_API_KEY,
// OSTREL_FEEDBACK_REST_BASE).
FeedbackConfig build_config();
// The configuration registered with the application (tests), else the build's.
FeedbackConfig config_of(const core::AppHandle& app);

struct Submission {
  std::string feedback;
  std::string feedback_type;
  std::optional<std::string> user_email;
  std::optional<std::int32_t> rating;
  std::optional<std::string> recording_id;
  std::optional<std::string> recording_title;
};

// The webhook body. Page-supplied text has its markup characters (&, <, >) escaped, so it cannot
// become links or mentions in the chat.
core::json slack_message(const Submission& s, const FeedbackConfig& c);
// {first_name, last_name} from the e-mail address's local part.
std::pair<std::string, std::string> person_names(const std::string& email);
// The cloud record of a submission ("826" general feedback, "827" a call rating).
core::json feedback_record(const Submission& s, const FeedbackConfig& c, std::optional<std::int64_t> person_id);
const char* feedback_source(const Submission& s);

// Sends both deliveries (blocking); throws core::Error with the webhook's failure.
void send_feedback(const Submission& s, const FeedbackConfig& c);

// `is_feedback_configured` (whether the webhook address is set) and `send_feedback`.
dispatch::CommandTable feedback_commands();

}  // namespace commands::feedback
