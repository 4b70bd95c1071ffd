// The update commands of the page (`get_update_channel`, `set_update_channel`,
// `check_for_update`, `download_and_install_update`, `fetch_release_notes`) and the shell's
// "updater" plug-in operations ("check", "download", "install", "download_and_install"), all
// over the one updater of updater.h and the channel stored in "settings.json".
#pragma once

#include "core/app.h"
#include "core/json.h"
#include "dispatch/dispatch.h"
#include "runtime/runtime.h"

#include <functional>
#include <string>
#include <vector>

namespace commands::updater {

dispatch::CommandTable updater_commands();

// One plug-in operation; the shell installs each under "plugin:updater|<name>".
struct PluginOperation {
  std::string name;
  std::function<runtime::Awaitable<core::json>(core::AppHandle app, core::json args)> run;
};
// The download operations report on the event "updater-download" with
// {"rid", "event": "Started"|"Progress"|"Finished", "data"}.
std::vector<PluginOperation> plugin_operations();

}  // namespace commands::updater
