/*
 * Connects the page's account commands to the token store, the OAuth flow and the GraphQL client.
 * Each handler reads its arguments by name first, then returns a coroutine holding copies of them,
 * which awaits one operation and turns its result into JSON. Operations without a result to show
 * answer null. Apart from is_authenticated, the bodies catch nothing, so a core::Error from the
 * operation leaves the coroutine as the command's failure.
 */
#include "commands/auth/auth_commands.h"

#include "auth/graphql/graphql.h"
#include "auth/oauth/oauth.h"
#include "auth/token_store/token_store.h"
#include "core/log.h"

namespace commands::auth {

namespace {

namespace graphql = ::auth::graphql;
namespace oauth = ::auth::oauth;
namespace token_store = ::auth::token_store;

const auto& log() { return core::module_logger<"auth::oauth">(); }

using dispatch::Args;
using dispatch::Command;
using core::json;

dispatch::AsyncBody workspaces(const Args& a) {
  // Read outside the coroutine, so that a bad argument fails before any request is started.
  auto staging = a.get<bool>("useStaging");
  return [app = a.app(), staging]() -> runtime::Awaitable<json> {
    auto op = graphql::get_workspaces(app, staging);
    auto list = co_await std::move(op);
    // Starts as an array, so an account without workspaces is answered as [] and not as null.
    json out = json::array();
    for (const auto& w : list) out.push_back(graphql::to_json(w));
    co_return out;
  };
}

dispatch::AsyncBody create_upload(const Args& a) {
  auto filename = a.get<std::string>("filename");
  auto filesize = a.get<std::int64_t>("filesize");
  auto workspace = a.get<std::string>("workspaceId");
  auto staging = a.get<bool>("useStaging");
  return [app = a.app(), filename, filesize, workspace, staging]() -> runtime::Awaitable<json> {
    auto op = graphql::create_upload(app, filename, filesize, workspace, staging);
    co_return graphql::to_json(co_await std::move(op));
  };
}

dispatch::AsyncBody complete_upload(const Args& a) {
  auto call_id = a.get<std::int64_t>("callId");
  auto upload_id = a.get<std::string>("uploadId");
  // The ETags are passed on in the order the caller gave; nothing here sorts or counts them.
  auto etags = a.get<std::vector<std::string>>("etags");
  auto workspace = a.get<std::string>("workspaceId");
  auto staging = a.get<bool>("useStaging");
  return [app = a.app(), call_id, upload_id, etags, workspace, staging]() -> runtime::Awaitable<json> {
    auto op = graphql::complete_upload(app, call_id, upload_id, etags, workspace, staging);
    co_return json(co_await std::move(op));
  };
}

dispatch::AsyncBody is_authenticated(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    log()->info("[Auth] Checking if authenticated");
    // Declared outside the try so that the text outlives the catch block and can be logged after
    // it.
    std::string failure;
    try {
      // Obtaining the token is the test: its value is dropped, and only a thrown core::Error leads
      // to the answer false. Any other exception type passes through.
      auto op = token_store::get_access_token(app);
      co_await std::move(op);
      log()->info("[Auth] Found a valid access token");
      co_return true;
    } catch (const core::Error& e) {
      failure = e.text();
    }
    log()->warn("[Auth] No valid token: {}", failure);
    co_return false;
  };
}

dispatch::AsyncBody logout(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    auto op = oauth::sign_out(app);
    co_await std::move(op);
    co_return nullptr;
  };
}

// How long the Account tab's check waits for a renewal before it shows the renewal as running.
constexpr std::chrono::seconds kStatusWait{2};

// The sign-in as the Account tab shows it: {state, message, waitingS}. Never fails.
dispatch::AsyncBody auth_status(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    // The wait is bounded by kStatusWait, so the tab gets an answer to draw even while a renewal
    // is still going on.
    auto op = token_store::get_auth_status(app, kStatusWait);
    auto st = co_await std::move(op);
    json out = json::object();
    out["state"] = token_store::state_name(st.state);
    // An empty message becomes null, which lets the page tell "nothing to say" from a text without
    // comparing strings.
    out["message"] = st.message.empty() ? json(nullptr) : json(st.message);
    out["waitingS"] = st.waiting_s;
    co_return out;
  };
}

// The keychain may put up a prompt (a password for a new keyring) that stays for as long as the
// user takes: the write runs on a blocking thread, never on the main thread the windows draw on.
dispatch::AsyncBody save_directly(const Args& a) {
  auto token = a.get<std::string>("accessToken");
  return [app = a.app(), token]() -> runtime::Awaitable<json> {
    // The job owns its copies of the handle and the token, so it relies on nothing in the
    // coroutine's frame while it runs on another thread.
    auto work = [app, token] { token_store::save_access_token_directly(app, token); };
    // Awaited so that null is answered only after the write has ended.
    co_await app->runtime().spawn_blocking(std::move(work));
    co_return nullptr;
  };
}

dispatch::AsyncBody start_flow(const Args& a) {
  auto staging = a.get<bool>("useStaging");
  return [app = a.app(), staging]() -> runtime::Awaitable<json> {
    auto op = oauth::start_auth_flow(app, staging);
    co_return json(co_await std::move(op));
  };
}

dispatch::AsyncBody callback(const Args& a) {
  auto code = a.get<std::string>("code");
  auto state = a.get<std::string>("state");
  return [app = a.app(), code, state]() -> runtime::Awaitable<json> {
    auto op = oauth::handle_auth_callback(app, code, state);
    // Nothing is taken from the result: finishing without an exception is the success, answered as
    // null.
    co_await std::move(op);
    co_return nullptr;
  };
}

}  // namespace

// The quoted names are what callers send, and several differ from the function behind them, such
// as "handle_auth_callback" for `callback`. A function can be renamed freely, but changing a
// string breaks its callers.
dispatch::CommandTable auth_commands() {
  return {
      Command::async("start_auth_flow", start_flow),
      Command::async("handle_auth_callback", callback),
      Command::async("is_authenticated", is_authenticated),
      Command::async("logout", logout),
      Command::async("get_auth_status", auth_status),
      Command::async("save_access_token_directly", save_directly),
      Command::async("get_workspaces", workspaces),
      Command::async("create_upload", create_upload),
      Command::async("complete_upload", complete_upload),
  };
}

}  // namespace commands::auth
