/*
 * Converts between nanosecond UTC time points and text. Parsing checks fixed positions up to the
 * seconds, then walks through the fraction and offset, and subtracts the offset to reach UTC.
 * Writing always uses UTC, so a parsed time loses its original offset when written again. The
 * strftime forms share one C locale and work in whole seconds.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <cctype>
#include <clocale>
#include <ctime>

namespace core::time {

using namespace std::chrono;

Nanos now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string to_rfc3339(Nanos t, Offset style) {
  // Rounds down rather than toward zero, so times before 1970 fall on the right day: one
  // nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  auto ns = hms.subseconds().count();
  if (ns != 0) {
    // Takes the shortest form that loses nothing: 500000000 ns gives ".500", 1500000 gives
    // ".001500" and 1500 gives ".000001500".
    if (ns % 1000000 == 0)
      out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += style == Offset::Z ? "Z" : "+00:00";
  return out;
}

namespace {

// Reads exactly n digits at pos; false when the text ends early or holds another character, and
// then out may be partly filled.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Nanos> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must stay ahead of s[4]: 19 characters cover everything up to the seconds, so
  // the fixed indexes below are in range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // A second of 60 is accepted and carries over in the sum below: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int n = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are skipped without rounding. Shorter fractions are padded after
      // the loop, so ".5" becomes 500000000 ns.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // "+hh:mm" or "+hhmm".
    int oh, om;
    // The colon decides where the minutes start, 4 or 3 characters after the sign, and whether the
    // offset is 6 or 5 characters long.
    const bool colon = pos + 3 < s.size() && s[pos + 3] == ':';
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + (colon ? 4 : 3), 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += colon ? 6 : 5;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Nanos t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac);
  // Local time minus its offset is UTC: 12:00 at +05:30 has an offset of 330 minutes and becomes
  // 06:30.
  return t - minutes(offset_min);
}

std::string rfc3339_for_page(std::string_view stored) {
  auto t = parse_rfc3339(stored);
  return t ? to_rfc3339(*t, Offset::Z) : std::string(stored);
}

std::int64_t unix_millis(Nanos t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

namespace {

std::string strftime_c(const std::tm& tm, const char* fmt) {
  // Made once and kept for the life of the process; day and month names do not follow the user's
  // locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char buf[256];
  // Returns 0 when the result and its terminator do not fit in buf, which gives an empty string.
  size_t n = strftime_l(buf, sizeof buf, fmt, &tm, c_locale);
  return std::string(buf, n);
}

}  // namespace

std::string format_utc(Nanos t, const char* fmt) {
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return strftime_c(tm, fmt);
}

std::string format_local(Nanos t, const char* fmt) {
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return strftime_c(tm, fmt);
}

}  // namespace core::time
