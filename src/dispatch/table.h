// The type of a module's command table, for headers that declare one without the dispatcher.
#pragma once

#include <vector>

namespace dispatch {

struct Command;
// A module's commands, each with its body; dispatch/dispatch.h defines the rows.
using CommandTable = std::vector<Command>;

}  // namespace dispatch
