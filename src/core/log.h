// Logging: spdlog loggers named after the module path. The level comes from SPDLOG_LEVEL (default
// info, per-logger levels as "db=debug,info"), the colours from OSTREL_LOG_STYLE (auto, always,
// never).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace core {

// Installs the sink and reads the environment; safe to call more than once.
void init_logging();

// The logger for a module path such as "db" or "transcription::server"; created on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& module);

// A page-supplied value made safe for one log line: control characters (line feed, ESC, NUL, DEL
// and the rest) are written as \n, \r, \t or \xNN and a backslash as \\, so a value cannot
// start a forged line or drive the terminal.
std::string log_text(std::string_view value);

}  // namespace core
