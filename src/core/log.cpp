/*
 * Gives out spdlog loggers that share one stderr sink, and rewrites text so that it stays on one
 * log line. Asking for a logger runs the one-time setup first, so the sink exists before a logger
 * is attached to it. Later requests for the same name are answered from spdlog's registry.
 */
#include "core/log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace core {

namespace {

std::once_flag g_init;
std::shared_ptr<spdlog::sinks::sink> g_sink;

spdlog::color_mode style_from_env() {
  const char* v = std::getenv("OSTREL_LOG_STYLE");
  std::string_view s = v ? v : "auto";
  if (s == "always") return spdlog::color_mode::always;
  if (s == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init_logging() {
  std::call_once(g_init, [] {
    g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(style_from_env());
    auto root = std::make_shared<spdlog::logger>("ostrel", g_sink);
    root->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(root);
    spdlog::set_level(spdlog::level::info);
    // Comes after set_level, which would otherwise overwrite the levels read from the environment
    // with info.
    spdlog::cfg::load_env_levels();
  });
}

std::shared_ptr<spdlog::logger> logger(const std::string& module) {
  init_logging();
  static std::mutex m;
  // Lookup and registration are two steps; without the lock two threads could both miss the name,
  // and registering it twice throws.
  std::lock_guard l(m);
  if (auto existing = spdlog::get(module)) return existing;
  auto lg = std::make_shared<spdlog::logger>(module, g_sink);
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  spdlog::initialize_logger(lg);  // applies the levels read from the environment
  return lg;
}

std::string log_text(std::string_view value) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so UTF-8 bytes from 0x80 up are not negative and do not match c < 0x20.
  for (unsigned char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string some_or_none(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : log_text(*value)) {
    // log_text has already doubled the backslashes, so the one added here stays single: a"b
    // becomes Some("a\"b").
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace core
