// The page's permissions to the shell's own plug-in operations ("plugin:<plugin>|<command>"), by
// window label. Only the application's own page has any; the program's own commands are not in
// this table.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct PermissionGroup {
  std::string name;
  std::string plugin;
  std::vector<std::string> commands;
  std::vector<std::string> labels;  // empty: no window may call it
};

const std::vector<PermissionGroup>& permission_table();

// Addresses the opener may open: "mailto:*", "tel:*", "http://*", "https://*".
bool url_in_opener_scope(const std::string& url);

// Empty when the call is admitted, else the refusal text.
std::optional<std::string> check_permission(const std::string& label, bool own_origin, const std::string& plugin,
                                            const std::string& command, const core::json& args);

}  // namespace shell
