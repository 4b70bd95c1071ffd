#include "commands/storage/storage_commands.h"

#include "core/log.h"
#include "core/settings.h"
#include "state/app_state.h"

namespace commands::storage {

using core::json;
using runtime::Awaitable;

namespace {

const auto& log() {
  static auto l = core::logger("commands::storage");
  return l;
}

template <class T>
using Member = runtime::Shared<T> state::AppState::*;

// Reads one mirror under the state's mutex.
template <class T>
void getter(dispatch::Dispatcher& d, const char* name, Member<T> member) {
  d.on_async(name, [member](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.inject<state::StateMutex>("state");
    return [st, member]() -> Awaitable<json> {
      auto g = co_await st->lock();
      co_return json(((*g).*member)->get());
    };
  });
}

// Stores one value in the mirror and in the settings store, holding the state's mutex throughout.
template <class T>
Awaitable<json> store(std::shared_ptr<state::StateMutex> st, core::AppHandle app, Member<T> member, const char* key,
                      T value) {
  auto g = co_await st->lock();
  ((*g).*member)->set(value);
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

}  // namespace

void register_storage_commands(dispatch::Dispatcher& d) {
  using state::AppState;
  getter<bool>(d, "get_keep_audio_files", &AppState::keep_audio_files);
  getter<bool>(d, "get_auto_delete_enabled", &AppState::auto_delete_enabled);
  getter<std::uint64_t>(d, "get_auto_delete_days", &AppState::auto_delete_days);

  auto flag_setter = [&d](const char* name, const char* key, Member<bool> member) {
    d.on_async(name, [name, key, member](const dispatch::Args& a) -> dispatch::AsyncBody {
      auto enabled = a.get<bool>("enabled");
      auto st = a.inject<state::StateMutex>("state");
      auto app = a.app();
      return [=]() -> Awaitable<json> {
        log()->info("[Storage] {}: {}", name, enabled);
        co_return co_await store<bool>(st, app, member, key, enabled);
      };
    });
  };
  flag_setter("set_keep_audio_files", "keep_audio_files", &AppState::keep_audio_files);
  flag_setter("set_auto_delete_enabled", "auto_delete_enabled", &AppState::auto_delete_enabled);

  d.on_async("set_auto_delete_days", [](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto days = a.get<std::uint64_t>("days");
    auto st = a.inject<state::StateMutex>("state");
    auto app = a.app();
    return [=]() -> Awaitable<json> {
      log()->info("[Storage] set_auto_delete_days: {} days", days);
      co_return co_await store<std::uint64_t>(st, app, &AppState::auto_delete_days, "auto_delete_days", days);
    };
  });
}

}  // namespace commands::storage
