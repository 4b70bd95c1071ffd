// RFC 3339 times. Written in UTC with "+00:00" (storage) or "Z" (the page) and a fraction of 0, 3,
// 6 or 9 digits (none when zero); read with "T", "t" or a blank between date and time, any number
// of fraction digits and any offset ("Z", "+hh:mm" or "+hhmm").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::time {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class Offset { PlusZero, Z };

Nanos now();
std::string to_rfc3339(Nanos t, Offset style = Offset::PlusZero);
std::optional<Nanos> parse_rfc3339(std::string_view s);
// Re-writes a stored time for the page ("Z" form); returns the input unchanged when it does not
// parse.
std::string rfc3339_for_page(std::string_view stored);

std::int64_t unix_millis(Nanos t);

// strftime in the C locale, in UTC or in the local time zone.
std::string format_utc(Nanos t, const char* fmt);
std::string format_local(Nanos t, const char* fmt);

}  // namespace core::time
