/*
 * Decides whether a page may call a shell plug-in operation. The check refuses a foreign page
 * first, then looks the plugin and command up in a fixed table, then tests the window's label, and
 * for opening a URL also its argument. Whatever the table does not list is refused, so a new
 * operation needs an entry here before a page can call it.
 */
#include "shell/permissions.h"

#include "core/text.h"

#include <algorithm>

namespace shell {

namespace {

const std::vector<std::string> kAll = {"dashboard", "main", "notes", "recordings", "settings", "setup", "transcript"};

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

const std::vector<PermissionGroup>& permission_table() {
  // Built on the first call, which copies kAll into the groups, so no other file's static
  // initialiser may call this: kAll could still be empty then.
  static const std::vector<PermissionGroup> t = {
      {"application information", "app", {"version", "name", "identifier", "bundle_type", "shell_version"}, kAll},
      {"events", "event", {"listen", "unlisten", "emit", "emit_to", "ready"}, kAll},
      {"window queries",
       "window",
       {"is_visible", "is_focused", "scale_factor", "inner_size", "outer_size", "inner_position", "outer_position",
        "current_monitor", "primary_monitor", "title"},
       kAll},
      {"window dragging", "window", {"start_dragging"}, {"dashboard", "main", "setup"}},
      {"window closing", "window", {"close", "hide", "destroy"}, {"setup"}},
      {"self-update", "updater", {"check", "download", "install", "download_and_install"}, {"dashboard", "main", "settings"}},
      {"launch at login", "autostart", {"enable", "disable", "is_enabled"}, {"dashboard"}},
      {"process exit", "process", {"exit"}, {"dashboard"}},
      // The setup wizard restarts the program once newly granted audio access needs a fresh start.
      {"process restart", "process", {"restart"}, {"dashboard", "setup"}},
      {"URL opening", "opener", {"open_url", "reveal_item_in_dir"}, {"main"}},
      // Granted to no window: the page reaches settings and the OS through the program's commands.
      {"key-value store", "store", {"load", "get", "set", "save", "delete", "keys"}, {}},
      {"OS information", "os", {"platform", "arch", "version", "family", "hostname", "locale"}, {}},
  };
  return t;
}

bool url_in_opener_scope(const std::string& url) {
  const std::string lower = core::text::ascii_lower(url.substr(0, 8));
  for (const char* p : {"mailto:", "tel:", "http://", "https://"})
    if (lower.rfind(p, 0) == 0 && url.size() > std::string(p).size()) return true;
  return false;
}

std::optional<std::string> check_permission(const std::string& label, bool own_origin, const std::string& plugin,
                                            const std::string& command, const core::json& args) {
  const std::string op = "plugin:" + plugin + "|" + command;
  if (!own_origin) return op + " not allowed: the page is not the application's own";
  for (const auto& g : permission_table()) {
    if (g.plugin != plugin || !contains(g.commands, command)) continue;
    // The first group with this plugin and command settles the answer, so a command repeated in a
    // later group of the same plugin would never gain that group's labels. An empty label list
    // refuses here.
    if (!contains(g.labels, label)) return op + " not allowed on window \"" + label + "\"";
    if (plugin == "opener" && command == "open_url") {
      const auto it = args.is_object() ? args.find("url") : args.end();
      // Arguments that are no object, lack "url" or hold a non-string there are refused like an
      // address out of scope.
      if (it == args.end() || !it->is_string() || !url_in_opener_scope(it->get<std::string>()))
        return op + " not allowed: the URL is outside the allowed scope";
    }
    return std::nullopt;
  }
  return op + " not allowed: no such operation";
}

}  // namespace shell
