/*
 * Builds the command table for three storage settings that live both in the shared application
 * state and in the settings store. A handler first takes its arguments and the injected state from
 * the request, then returns a coroutine that does the work. Reads look only at the in-memory
 * value. Writes all pass through one template that keeps the state mutex until the store has been
 * saved, so two setters cannot interleave.
 */
#include "commands/storage/storage_commands.h"

#include "core/log.h"
#include "core/settings.h"
#include "state/app_state.h"

namespace commands::storage {

using core::json;
using runtime::Awaitable;

namespace {

const auto& log() { return core::module_logger<"commands::storage">(); }

// Pointer to an AppState member of type runtime::Shared<T>, which lets one getter and one writer
// serve both the flags and the day count.
template <class T>
using Member = runtime::Shared<T> state::AppState::*;

using state::AppState;

// Reads one mirror under the state's mutex.
template <class T>
dispatch::AsyncHandler getter(Member<T> member) {
  // The coroutine gets `st` by copy and does not touch `a`, so it does not depend on the request's
  // arguments staying alive.
  return [member](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.inject<state::StateMutex>("state");
    return [st, member]() -> Awaitable<json> {
      auto g = co_await st->lock();
      co_return json(((*g).*member)->get());
    };
  };
}

// Stores one value in the mirror and in the settings store, holding the state's mutex throughout.
template <class T>
Awaitable<json> store(std::shared_ptr<state::StateMutex> st, core::AppHandle app, Member<T> member, const char* key,
                      T value) {
  auto g = co_await st->lock();
  ((*g).*member)->set(value);
  // Declared outside the try so that only a failure to open gets the prefix below; errors from set
  // and save keep their own text.
  std::shared_ptr<core::settings::Store> s;
  try {
    s = app->stores().open(core::settings::kSettingsFile);
  } catch (const std::exception& e) {
    throw core::Error(std::string("Failed to get settings store: ") + e.what());
  }
  s->set(key, json(value));
  s->save();
  co_return nullptr;
}

// Sets one flag from the page's "enabled".
dispatch::AsyncHandler flag_setter(const char* name, const char* key, Member<bool> member) {
  return [name, key, member](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto enabled = a.get<bool>("enabled");
    auto st = a.inject<state::StateMutex>("state");
    auto app = a.app();
    return [=]() -> Awaitable<json> {
      log()->info("[Storage] {}: {}", name, enabled);
      co_return co_await store<bool>(st, app, member, key, enabled);
    };
  };
}

// The count is unsigned and no range is applied here: 0 is passed on like any other number.
dispatch::AsyncBody set_auto_delete_days(const dispatch::Args& a) {
  auto days = a.get<std::uint64_t>("days");
  auto st = a.inject<state::StateMutex>("state");
  auto app = a.app();
  return [=]() -> Awaitable<json> {
    log()->info("[Storage] set_auto_delete_days: {} days", days);
    co_return co_await store<std::uint64_t>(st, app, &AppState::auto_delete_days, "auto_delete_days", days);
  };
}

}  // namespace

dispatch::CommandTable storage_commands() {
  using dispatch::Command;
  return {
      Command::async("get_keep_audio_files", getter<bool>(&AppState::keep_audio_files)),
      Command::async("get_auto_delete_enabled", getter<bool>(&AppState::auto_delete_enabled)),
      Command::async("get_auto_delete_days", getter<std::uint64_t>(&AppState::auto_delete_days)),
      Command::async("set_keep_audio_files",
                     flag_setter("set_keep_audio_files", "keep_audio_files", &AppState::keep_audio_files)),
      Command::async("set_auto_delete_enabled",
                     flag_setter("set_auto_delete_enabled", "auto_delete_enabled", &AppState::auto_delete_enabled)),
      Command::async("set_auto_delete_days", set_auto_delete_days),
  };
}

}  // namespace commands::storage
