/*
 * Writes and reads numbers and UTC dates as text without consulting the locale. Numbers go through
 * to_chars and from_chars. parseIso8601 only takes the text apart; civilDate then checks the
 * ranges of the fields and turns them into a clock value by way of daysFromCivil.
 */
#include "Format.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <type_traits>

namespace platform::format {

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // A double can have 309 digits before the point, so 400 leaves room for a sign, the point and 89
  // decimals. Text that does not fit comes back as "0".
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string shortestDecimal(double value) {
  if (!std::isfinite(value)) return shortest(value);
  char buffer[400];
  // The fixed form rules out an exponent: 1e-7 becomes "0.0000001", where shortest gives "1e-07".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0.0";
  std::string text(buffer, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::optional<double> decimalNumber(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::string iso8601(Date date) {
  using namespace std::chrono;
  // floor goes to the earlier second also before 1970: half a second before the epoch gives
  // 1969-12-31T23:59:59Z, while truncation would give midnight.
  const auto secs = floor<seconds>(date);
  std::time_t t = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

namespace {
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // The length is checked first, so callers may ask for positions past the end. `out` is set only
  // when all `n` characters are digits.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

std::optional<Date> civilDate(int year, int month, int day, int hour, int minute, int second, long long nanoseconds,
                              long long offset) {
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || nanoseconds < 0 || nanoseconds >= 1000000000 || offset < -86400 || offset > 86400)
    return std::nullopt;
  static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > monthDays[month - 1]) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  // The year is an int, so the seconds fit in 64 bits; the nanoseconds are
  // counted in 128 so that nothing wraps before the range check.
  const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is east of UTC, so it is subtracted: 12:00 with 7200 is 10:00 UTC.
  const long long whole = days * 86400LL + hour * 3600LL + minute * 60LL + second - offset;
  using Ticks = std::chrono::system_clock::duration;
  static_assert(std::is_same_v<Ticks::period, std::nano>, "the clock counts nanoseconds");
  const __int128 ticks = static_cast<__int128>(whole) * 1000000000 + nanoseconds;
  if (ticks < Ticks::min().count() || ticks > Ticks::max().count()) return std::nullopt;
  return Date(Ticks(static_cast<Ticks::rep>(ticks)));
}

std::optional<Date> parseIso8601(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test comes before the first direct index, and || stops at the first failure, so no
  // character past the end is read.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  size_t at = 19;
  long long nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t b = ++at;
    // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 ns. After
    // nine digits the scale is 0, so further ones are accepted but add nothing.
    long long scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == b) return std::nullopt;
  }
  long long offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int sign = s[at] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, at + 1, 2, oh)) return std::nullopt;
    size_t m = at + 3;
    // The colon is optional: "+0530" and "+05:30" both give 19800 seconds.
    if (m < s.size() && s[m] == ':') ++m;
    if (!digits(s, m, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600LL + om * 60LL);
    at = m + 2;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole date unreadable.
  if (at != s.size()) return std::nullopt;
  return civilDate(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace platform::format
