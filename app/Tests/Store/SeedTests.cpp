/*
 * Checks the demo data: decoding the sample's JSON, then writing a vocabulary and a history whose
 * rows are dated relative to a given now. Seed::write returns 0 or 1 and explains a refusal on
 * standard output, so the failure tests capture that stream. The results are read back through
 * Vocabulary::load and History. Where clock times are compared, the time zone is set first and
 * dates are turned into local text.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <map>

#include "Murmelo/Seed.h"
#include "Platform/Format.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::TempDir;

namespace {

// A small sample whose three line texts differ, so the order in which they are used shows in the
// rows. The third string of one line is there to be ignored, and the slash in AC/DC must survive
// the JSON file.
Seed::Sample threeTemplates() {
  Seed::Sample s;
  s.query = "co";
  s.words = {"Cohere", "AC/DC"};
  s.replacements = {{"smiley", ":)"}};
  s.lines = {{"zero text", "App0"}, {"one text", "App1", "ignored"}, {"two text", "App2"}};
  s.today = {{"breakfast note", "Notes", 4.5, 0.07, 8, 30}, {"late note", "Mail", 2, 0.05, 23, 59}};
  return s;
}

// Depends on the process's current time zone, so tests that compare its result set up a ZoneGuard
// first.
std::string localTime(Date d) {
  std::time_t t = std::chrono::system_clock::to_time_t(d);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
  return b;
}

struct ZoneGuard {
  ZoneGuard() {
    // The expected local times are those of Berlin, whatever zone the machine is in; tzset makes
    // the C library take the change in.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  ~ZoneGuard() {
    tzset();
  }
};

}  // namespace

TEST(Seed, DecodesTheSampleAndRefusesIncompleteOnes) {
  const char* good = R"({"query":"co","words":["a"],"replacements":[{"from":"x","to":"y"}],
    "lines":[["t","App"]],"today":[{"text":"t","app":"a","talk":1.5,"wait":0.1,"h":8,"m":30}]})";
  auto s = Seed::decode(good);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->today.at(0).h, 8);
  EXPECT_EQ(s->replacements.at(0).to, "y");
  // In order: no query, a today item without m, a number where a line needs text, an hour that is
  // not whole, and no JSON.
  const char* bad[] = {
      R"({"words":[],"replacements":[],"lines":[],"today":[]})",
      R"({"query":"","words":[],"replacements":[],"lines":[["t"]],"today":[{"text":"t","app":"a","talk":1,"wait":1,"h":8}]})",
      R"({"query":"","words":[],"replacements":[],"lines":[["t", 3]],"today":[]})",
      R"({"query":"","words":[],"replacements":[],"lines":[],"today":[{"text":"t","app":"a","talk":1,"wait":1,"h":8.5,"m":0}]})",
      "not json",
  };
  for (const char* b : bad) EXPECT_FALSE(Seed::decode(b)) << b;
}

TEST(Seed, WritesTwoHundredTwelvePastRowsPlusToday) {
  ZoneGuard zone;
  TempDir tmp;
  const Date now = *platform::format::parseIso8601("2026-04-01T13:00:00Z");  // 15:00 in Berlin
  ASSERT_EQ(Seed::write(tmp / "demo", threeTemplates(), now), 0);
  EXPECT_EQ(Vocabulary::load(tmp / "demo/vocabulary.json"), (Vocabulary{{"Cohere", "AC/DC"}, {{"smiley", ":)"}}}));

  History h(tmp / "demo/history.sqlite");
  // 212 past rows and the sample's two items of today.
  EXPECT_EQ(h.count(), 214);
  auto rows = h.search("", 1000);
  ASSERT_EQ(rows.size(), 214u);
  // Reversed so that indexes run forward in time: 0 to 211 are the past, 212 and 213 are today.
  std::reverse(rows.begin(), rows.end());  // oldest first

  // Oldest: day 27, slots 0 to 3; the last of them is 12:42 twenty-seven days ago.
  EXPECT_EQ(localTime(rows[0].at), "2026-03-05 09:09");
  // Summer time began on 29 March, between this row and yesterday's. 12:42 here is 11:42 UTC,
  // while 09:07 on 31 March is 07:07 UTC, so the rows must be placed by local time and not by
  // steps of 24 hours.
  EXPECT_EQ(localTime(rows[3].at), "2026-03-05 12:42");
  // Yesterday, slot by slot: templates 1, 2, 0, 1, 2, 0, 1, 2.
  std::vector<Dictation> yesterday(rows.begin() + 204, rows.begin() + 212);
  const char* expectText[] = {"one text", "two text", "zero text", "one text", "two text", "zero text", "one text", "two text"};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(yesterday[j].text, expectText[j]) << "slot " << j;
  EXPECT_EQ(yesterday[0].app, "App1");
  EXPECT_EQ(localTime(yesterday[0].at), "2026-03-31 09:07");
  EXPECT_EQ(yesterday[0].talk, 3.5);
  EXPECT_EQ(yesterday[0].wait, 0.05);
  EXPECT_EQ(localTime(yesterday[7].at), "2026-03-31 16:24");
  // Today's items at their local times.
  EXPECT_EQ(rows[212].text, "breakfast note");
  EXPECT_EQ(localTime(rows[212].at), "2026-04-01 08:30");
  // Later than now, which is 15:00: today's items are written even when their time is still to
  // come.
  EXPECT_EQ(localTime(rows[213].at), "2026-04-01 23:59");
  for (const auto& d : rows) {
    EXPECT_GE(d.talk, 2.0);
    // The small margin allows for rounding in a computed 0.09.
    EXPECT_LE(d.wait, 0.09 + 1e-12);
  }
}

TEST(Seed, SecondRunReplacesTheDatabaseWholesale) {
  TempDir tmp;
  const Date now = *platform::format::parseIso8601("2026-04-01T13:00:00Z");
  ASSERT_EQ(Seed::write(tmp.path(), threeTemplates(), now), 0);
  // Leftover journal files of the old database must not leak into the new one.
  testing_support::writeText(tmp / "history.sqlite-journal", "stale journal");
  testing_support::writeText(tmp / "vocabulary.json", "old");
  ASSERT_EQ(Seed::write(tmp.path(), threeTemplates(), now), 0);
  EXPECT_FALSE(fs::exists(tmp / "history.sqlite-journal"));
  History h(tmp / "history.sqlite");
  // 214 and not 428: the second run adds nothing to the first.
  EXPECT_EQ(h.count(), 214);
  EXPECT_EQ(Vocabulary::load(tmp / "vocabulary.json").words.size(), 2u);
}

TEST(Seed, RefusesWhatItCannotUseBeforeWritingAnything) {
  TempDir tmp;
  const Date now = platform::clock().wall();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Seed::write(tmp / "none", std::nullopt, now), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "seed: this build has no sample data\n");

  auto empty = threeTemplates();
  empty.lines.clear();
  auto shortLine = threeTemplates();
  // A line needs a text and an app; a single short one refuses the whole sample, though the others
  // are good.
  shortLine.lines.push_back({"only a text"});
  for (const auto& sample : {empty, shortLine}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Seed::write(tmp / "demo", sample, now), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("seed: "), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "demo")) << "nothing is written";
  }

  // A folder where the database cannot be made: a clear message and status 1.
  testing_support::writeText(tmp / "blocked", "file");
  fs::create_directory(tmp / "ro");
  // It has content, so removing it like a plain file fails, and SQLite cannot open a folder.
  fs::create_directories(tmp / "ro/history.sqlite/inside");  // a folder in the database's place
  testing::internal::CaptureStdout();
  EXPECT_EQ(Seed::write(tmp / "ro", threeTemplates(), now), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("history"), std::string::npos);
}

// Hours and minutes are added up from today's local midnight and may leave the day on either side:
// 8 h and 90 min give 09:30, 0 h and -30 min give 23:30 of the day before.
TEST(Seed, TodayItemsTakeAnyHourAndMinuteOffset) {
  ZoneGuard zone;
  TempDir tmp;
  const Date now = *platform::format::parseIso8601("2026-04-01T13:00:00Z");
  const struct {
    long long h, m;
    const char* at;
  } cases[] = {
      {8, 30, "2026-04-01 08:30"},   {0, 0, "2026-04-01 00:00"},   {24, 0, "2026-04-02 00:00"},
      {25, 15, "2026-04-02 01:15"},  {8, 90, "2026-04-01 09:30"},  {0, -30, "2026-03-31 23:30"},
      {-1, 0, "2026-03-31 23:00"},   {-48, 0, "2026-03-30 00:00"}, {0, 1440, "2026-04-02 00:00"},
  };
  auto sample = threeTemplates();
  sample.today.clear();
  for (size_t i = 0; i < std::size(cases); ++i)
    sample.today.push_back({"item " + std::to_string(i), "Notes", 2, 0.05, cases[i].h, cases[i].m});
  ASSERT_EQ(Seed::write(tmp.path(), sample, now), 0);
  History h(tmp / "history.sqlite");
  std::map<std::string, std::string> at;
  // Keyed by text: the past rows overwrite one another, but each item has a name of its own.
  for (const auto& d : h.search("", 1000)) at[d.text] = localTime(d.at);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(at["item " + std::to_string(i)], cases[i].at) << cases[i].h << " h " << cases[i].m << " min";
}

TEST(Seed, OffsetsPastTheCalendarAreRefusedBeforeWritingAnything) {
  TempDir tmp;
  const Date now = *platform::format::parseIso8601("2026-04-01T13:00:00Z");
  const long long huge = std::numeric_limits<long long>::max();
  // Each pair overflows in its own way. In the last one the hours still fit when turned into
  // minutes, and it is adding the minutes that goes past the limit.
  const std::pair<long long, long long> cases[] = {{huge, 0}, {0, huge}, {-huge, -huge}, {huge / 60, huge / 2}};
  for (const auto& [hour, minute] : cases) {
    auto sample = threeTemplates();
    // Added behind two good items, so a check of the first ones alone would not be enough.
    sample.today.push_back({"far away", "Notes", 2, 0.05, hour, minute});
    testing::internal::CaptureStdout();
    EXPECT_EQ(Seed::write(tmp / "demo", sample, now), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "seed: a \"today\" item of the sample data lies too far from today\n");
    EXPECT_FALSE(fs::exists(tmp / "demo")) << "nothing is written";
  }
}
