/*
 * Checks the usage statistics from the bottom up: the figures computed from a Stats value, word
 * counting, the start date of a range, and the sums History makes from stored dictations. The
 * History tests write rows to a fresh database file in a temporary folder and compare the totals
 * with hand-added numbers. Range starts depend on the process time zone, so the calendar test pins
 * it first and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "Murmelo/Store.h"
#include "Platform/Format.h"
#include "Support/TempDir.h"

using namespace murmelo;

namespace {

// Sets the process time zone for one test.
class Zone {
 public:
  // getenv returns a pointer that setenv may invalidate, so the old value is copied before TZ
  // changes. tzset makes the C library take up the new zone.
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was unset is removed again rather than set to an empty string, which is a different
  // setting.
  ~Zone() {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The parse result is dereferenced unchecked, so pass only strings that parse.
Date utc(const char* iso) { return *platform::format::parseIso8601(iso); }

}  // namespace

TEST(Stats, DerivedValues) {
  // Expected speed is words * 60 / talk, rounded: 100 words in 45 s give 133. Expected saving is
  // 1.5 s per word less the talk time, never below zero: 150 words in 60 s save 225 - 60 = 165,
  // while 10 words in 60 s save 0. No talk time gives a speed of 0, and a speed too large for the
  // integer stops at its maximum.
  struct Case {
    long long words;
    double talk;
    long long wpm;
    double saved;
  } cases[] = {
      {0, 0, 0, 0},        {150, 60, 150, 165}, {100, 45, 133, 105}, {5, 2, 150, 5.5},
      {100, 120, 50, 30},  {10, 60, 10, 0},     {3, 0, 0, 4.5},      {1, 1.0 / 1e300, std::numeric_limits<long long>::max(), 1.5},
      {1, 24, 3, 0},  // 2.5 rounds away from zero
  };
  for (const auto& c : cases) {
    Stats s{c.words, c.talk, 0};
    EXPECT_EQ(s.wpm(), c.wpm) << c.words << " words over " << c.talk;
    EXPECT_DOUBLE_EQ(s.saved(), c.saved) << c.words << " words over " << c.talk;
  }
}

TEST(Stats, WordsSplitAtUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    long long words;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"  Hello   world\n again ", 3},
      {"tab\tseparated\r\nlines", 3},
      {"no\u00a0break\u2003em\u3000ideographic", 4},
      {"caf\xc3\xa9 na\xc3\xafve", 2},
      {"one", 1},
      {"broken \xff utf8", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(countWords(c.text), c.words) << c.text;
}

TEST(Stats, RangesFollowTheLocalCalendarAcrossDaylightSaving) {
  Zone zone("Europe/Berlin");
  // 1 April 2026, 15:00 in Berlin (summer time, UTC+2); summer time began on 29 March.
  const Date now = utc("2026-04-01T13:00:00Z");
  EXPECT_FALSE(since(StatsRange::all, now));
  // Only 167 hours lie between the two instants, so subtracting 7 * 24 hours would miss by one.
  EXPECT_EQ(since(StatsRange::week, now), utc("2026-03-25T14:00:00Z")) << "15:00 seven days earlier, in winter time";
  EXPECT_EQ(since(StatsRange::today, now), utc("2026-03-31T22:00:00Z")) << "local midnight";
  // Shortly after midnight the day has just begun.
  EXPECT_EQ(since(StatsRange::today, utc("2026-01-10T23:30:00Z")), utc("2026-01-10T23:00:00Z"));
  EXPECT_STREQ(rawValue(StatsRange::week), "Last 7 days");
  // The lookup goes by the exact raw value, so lower case finds nothing.
  EXPECT_EQ(statsRange("Today"), StatsRange::today);
  EXPECT_FALSE(statsRange("today"));
}

TEST(Stats, HistoryAddsUpTheRange) {
  testing_support::TempDir tmp;
  // Declared after the folder, so the history is destroyed before the folder is.
  History h(tmp / "history.sqlite");
  EXPECT_EQ(h.stats(std::nullopt), Stats{});
  const auto add = [&](const char* iso, const char* text, const char* app, double talk) {
    Dictation d;
    d.at = utc(iso);
    d.text = text;
    d.app = app;
    d.talk = talk;
    h.add(d);
  };
  add("2026-03-01T09:00:00Z", "one two three", "Notes", 10);
  add("2026-03-02T09:00:00Z", "  four   five ", "Notes", 5);
  add("2026-03-03T09:00:00Z", "six", "", 1.5);
  add("2026-03-03T09:00:00.001Z", "seven eight", "Mail", 2);
  // Words 3 + 2 + 1 + 2, talk 10 + 5 + 1.5 + 2. The apps are Notes, counted once, and Mail; the
  // empty name does not count.
  EXPECT_EQ(h.stats(std::nullopt), (Stats{8, 18.5, 2}));
  EXPECT_EQ(h.stats(utc("2026-03-03T09:00:00Z")), (Stats{3, 3.5, 1})) << "the first date itself counts";
  EXPECT_EQ(h.stats(utc("2027-01-01T00:00:00Z")), Stats{});
}

TEST(Stats, StoredDurationsThatAreNoDurationsAddNothing) {
  testing_support::TempDir tmp;
  History h(tmp / "history.sqlite");
  const auto add = [&](const char* text, double talk) {
    Dictation d;
    d.at = utc("2026-03-01T09:00:00Z");
    d.text = text;
    d.app = "Notes";
    d.talk = talk;
    h.add(d);
  };
  add("one two", 10);
  // Rows another tool or an older version stored: two of them would make the sum infinite.
  add("three", 1e308);
  add("four", 1e308);
  add("five", -20);
  add("six", std::numeric_limits<double>::infinity());
  add("seven", 86401);
  add("eight", 86400);
  const Stats s = h.stats(std::nullopt);
  // All seven rows keep their words, 2 + 6. Only the talk of 10 and 86400 is added, so a full day
  // is the longest duration accepted.
  EXPECT_EQ(s.words, 8);
  EXPECT_EQ(s.talk, 86410);
  EXPECT_EQ(s.apps, 1);
}
