/*
 * Gathers the command tables of the program's modules into one list and feeds it to the
 * dispatcher. register_commands installs the whole list, then calls manage_recording_stopper with
 * the dispatcher's application. command_table reduces the same rows to names and kinds, so both
 * views come from one source. The updater's plugin operations take a separate path and are
 * registered on the bridge instead.
 */
#include "lib/run.h"

#include "commands/app/app_commands.h"
#include "commands/auth/auth_commands.h"
#include "commands/browser/browser_commands.h"
#include "commands/calendar/calendar_commands.h"
#include "commands/db/db_commands.h"
#include "commands/device_monitor/device_monitor_commands.h"
#include "commands/feedback/feedback_commands.h"
#include "commands/launch/launch_commands.h"
#include "commands/llm/llm_commands.h"
#include "commands/meeting/meeting_commands.h"
#include "commands/memory_profiler/memory_profiler_commands.h"
#include "commands/models/model_commands.h"
#include "commands/recording/recording_commands.h"
#include "commands/storage/storage_commands.h"
#include "commands/tessary/tessary_commands.h"
#include "commands/transcript/transcript_commands.h"
#include "commands/updater/updater_commands.h"
#include "commands/upload/upload_commands.h"
#include "commands/window/window_commands.h"
#include "shell/bridge.h"

namespace ostrel {

dispatch::CommandTable command_tables() {
  const dispatch::CommandTable tables[] = {
      commands::app::app_commands(),
      commands::recording::recording_commands(),
      commands::db::db_commands(),
      commands::storage::storage_commands(),
      commands::transcript::transcript_commands(),
      commands::models::model_commands(),
      commands::launch::launch_commands(),
      commands::browser::browser_commands(),
      commands::device_monitor::device_monitor_commands(),
      commands::window::window_commands(),
      commands::memory_profiler::memory_profiler_commands(),
      commands::calendar::calendar_commands(),
      commands::meeting::meeting_commands(),
      commands::auth::auth_commands(),
      commands::updater::updater_commands(),
      commands::feedback::feedback_commands(),
      commands::upload::upload_commands(cloud::graphql_api()),
      commands::llm::llm_commands(),
      commands::tessary::tessary_commands(),
  };
  dispatch::CommandTable all;
  // Appends in the order listed above. Should two modules name the same command, install lets the
  // later body win if the kinds match and throws std::logic_error if they differ.
  for (const auto& t : tables) all.insert(all.end(), t.begin(), t.end());
  return all;
}

void register_commands(dispatch::Dispatcher& d) {
  d.install(command_tables());
  commands::recording::manage_recording_stopper(d.app());
}

void install_plugins(shell::Bridge& bridge) {
  // Captures run itself, so a callback kept past the loop does not refer to op.
  for (auto& op : commands::updater::plugin_operations())
    bridge.on_plugin("updater", op.name, [run = op.run](const shell::PluginCall& c) { return run(c.app, c.args); });
}

}  // namespace ostrel

namespace dispatch {

const std::vector<CommandInfo>& command_table() {
  // Built on the first call and reused afterwards. Each CommandInfo holds a string_view, so the
  // names must point to storage that outlasts the temporary tables, as string literals do.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const auto& c : ostrel::command_tables()) out.push_back(c.info());
    return out;
  }();
  return table;
}

}  // namespace dispatch
