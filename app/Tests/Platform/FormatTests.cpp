/*
 * Pins the text forms of numbers and dates: decimals that ignore the C locale, and ISO 8601 text
 * that is parsed into a time point and printed back in UTC. The date tests go from accepted forms,
 * through refused text, to both ends of the clock's range, where the parser must answer with
 * nothing instead of a wrapped value.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "Platform/Format.h"

namespace format = platform::format;

TEST(Format, NumbersIgnoreTheProcessLocale) {
  // A German locale would print a decimal comma through printf.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // -0.125 is exact in binary, so two decimals is a true tie and goes to the even digit, -0.12.
  // 29.999 carries through to 30.00.
  struct Case {
    double v;
    int decimals;
    const char* out;
  } cases[] = {{1.0 / 3, 2, "0.33"}, {2.5, 1, "2.5"}, {12.0, 3, "12.000"}, {37.4, 0, "37"},
               {-0.125, 2, "-0.12"}, {29.999, 2, "30.00"}, {1e6, 1, "1000000.0"}};
  for (const auto& c : cases) EXPECT_EQ(format::fixed(c.v, c.decimals), c.out);
  EXPECT_EQ(format::shortest(0.1), "0.1");
  EXPECT_EQ(format::shortest(12), "12");
  EXPECT_EQ(format::shortestDecimal(12), "12.0");
  EXPECT_EQ(format::shortestDecimal(830.5), "830.5");
  EXPECT_EQ(format::shortestDecimal(-4), "-4.0");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

TEST(Format, Iso8601RoundTrips) {
  auto date = format::parseIso8601("2026-03-04T09:05:07Z");
  ASSERT_TRUE(date);
  EXPECT_EQ(format::iso8601(*date), "2026-03-04T09:05:07Z");
  EXPECT_EQ(format::iso8601(platform::fromReference(0)), "2001-01-01T00:00:00Z");
  auto offset = format::parseIso8601("2026-03-04T10:05:07+01:00");
  ASSERT_TRUE(offset);
  // 10:05:07 at +01:00 is 09:05:07 in UTC, the same instant as above.
  EXPECT_EQ(*offset, *date);
  auto fraction = format::parseIso8601("2026-03-04T09:05:07.250Z");
  ASSERT_TRUE(fraction);
  EXPECT_NEAR(std::chrono::duration<double>(*fraction - *date).count(), 0.25, 1e-6);
}

TEST(Format, Iso8601RefusesWhatIsNotADate) {
  for (const char* bad : {"", "2026-03-04", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-03-04T09:05:07", "2026-03-04T09:05:07Zjunk", "2026-03-04T24:00:00Z", "abcd-ef-ghTij:kl:mnZ"})
    EXPECT_FALSE(format::parseIso8601(bad)) << bad;
  // A leap day is refused or taken by its year: 2025-02-29 fails above, 2024-02-29 passes.
  EXPECT_TRUE(format::parseIso8601("2024-02-29T12:00:00Z"));
}

TEST(Format, Iso8601KeepsToTheDatesTheClockCanHold) {
  // The clock counts nanoseconds in 64 bits: 1677-09-21T00:12:44Z to
  // 2262-04-11T23:47:16Z. Past either end a conversion would wrap.
  for (const char* bad : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z",
                          "2262-04-12T00:00:00+00:01", "1677-09-21T00:12:43Z", "0000-01-01T00:00:00Z",
                          "1000-01-01T00:00:00-05:00"})
    EXPECT_FALSE(format::parseIso8601(bad)) << bad;
  const auto last = format::parseIso8601("2262-04-11T23:47:16Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(format::iso8601(*last), "2262-04-11T23:47:16Z");
  const auto first = format::parseIso8601("1677-09-21T00:12:44Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(format::iso8601(*first), "1677-09-21T00:12:44Z");
  // The local time lies past the clock's end, but less one hour it is the last second that fits,
  // so the range check must come after the offset.
  EXPECT_EQ(format::iso8601(*format::parseIso8601("2262-04-12T00:47:16+01:00")), "2262-04-11T23:47:16Z");
}
