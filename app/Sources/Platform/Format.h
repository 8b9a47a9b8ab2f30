#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Clock.h"

// Locale-free number and date texts. Qt sets the process locale, so printf's
// "%f" would write a decimal comma on some desktops.
namespace platform::format {

// Like "%.<decimals>f" in the C locale.
std::string fixed(double value, int decimals);
// The shortest text that reads back as the same double ("0.1", "2", "1e+300").
std::string shortest(double value);
// The shortest text with at least one decimal place ("2.0", "0.25").
std::string shortestDecimal(double value);
// A whole word read as a finite decimal number in the C locale; nothing for
// any other text ("", "2s", "nan", "1e999").
std::optional<double> decimalNumber(std::string_view text);

// "2026-03-04T09:05:07Z": UTC, whole seconds.
std::string iso8601(Date date);
// Accepts "YYYY-MM-DDTHH:MM:SS" with optional fraction and a "Z" or "+HH:MM" offset.
std::optional<Date> parseIso8601(std::string_view text);

// The moment of a calendar date and time (proleptic Gregorian, `offset`
// seconds east of UTC) plus `nanoseconds`. Nothing when a field is out of
// range or the clock cannot hold the moment: it counts nanoseconds in 64
// bits, 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z in whole seconds.
std::optional<Date> civilDate(int year, int month, int day, int hour, int minute, int second,
                              long long nanoseconds = 0, long long offset = 0);

}  // namespace platform::format
