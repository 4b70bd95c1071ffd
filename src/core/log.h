// Logging: spdlog loggers named after the module path. The level comes from SPDLOG_LEVEL (default
// info, per-logger levels as "db=debug,info"), the colours from OSTREL_LOG_STYLE (auto, always,
// never).
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Installs the sink and reads the environment; safe to call more than once.
void init_logging();

// The logger for a module path such as "db" or "transcription::server"; created on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& module);

// A module path as a template argument: `module_logger<"db">()`.
template <std::size_t N>
struct ModuleName {
  constexpr ModuleName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// The logger of one module path, looked up once: a source's accessor is the one line
// `const auto& log() { return core::module_logger<"db">(); }`, in its own file when the namespace
// has one source, else once in the namespace's log.h (a unity batch joins a module's sources).
template <ModuleName Name>
const std::shared_ptr<spdlog::logger>& module_logger() {
  static const auto l = logger(Name.text);
  return l;
}

// A page-supplied value made safe for one log line: control characters (line feed, ESC, NUL, DEL
// and the rest) are written as \n, \r, \t or \xNN and a backslash as \\, so a value cannot
// start a forged line or drive the terminal.
std::string log_text(std::string_view value);

// The debug form of an optional text in a log line: Some("<value>") or None, the value written as
// log_text writes it with its double quotes as \", so the quotes always close the value.
std::string some_or_none(const std::optional<std::string>& value);

}  // namespace core
