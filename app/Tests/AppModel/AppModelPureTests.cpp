// The model's pure pieces: status line, model lines, speeds, project names, day groups.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "Murmelo/AppModel.h"

namespace murmelo {
namespace {

EngineState loading() { return EngineState::makeLoading(); }
EngineState ready() { return EngineState::makeReady(1.5); }
EngineState failed(const char* m) { return EngineState::makeFailed(m); }

// The cases follow the order of precedence. Several inputs often apply at once, such as a failed
// take with a Studio, and the expected text shows which rule comes first.
TEST(StatusLine, FirstRuleThatAppliesWins) {
  struct Case {
    const char* why;
    StatusInputs in;
    std::string out;
  };
  // Name and size are the same in every case, so only phase, Studio, engine state and the one
  // changed field decide the text.
  auto in = [](Phase phase, bool studio, EngineState engine) {
    StatusInputs s;
    s.phase = phase;
    s.studio = studio;
    s.engine = std::move(engine);
    s.name = "Cohere Transcribe";
    s.size = "1.5 GB";
    return s;
  };
  // Takes the inputs by value, so a change touches only this case's copy. The auto parameter lets
  // each case pass its own lambda.
  auto with = [](StatusInputs s, auto change) {
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"microphone failure while not recording", with(in(Phase::idle, true, ready()), [](auto& s) { s.cantHear = "Can't hear: no microphone is connected"; }),
       "Can't hear: no microphone is connected"},
      {"microphone failure hidden while recording", with(in(Phase::recording, false, ready()), [](auto& s) { s.cantHear = "x"; }),
       "Cohere Transcribe"},
      {"working on the Studio, whatever the engine", in(Phase::working, true, loading()), "Writing on your Studio\u2026"},
      {"Studio failure message", in(Phase::idle, true, failed("Your Studio's Voxaro isn't answering")),
       "Your Studio's Voxaro isn't answering"},
      {"failed download of the chosen model", with(in(Phase::idle, false, failed("Cohere Transcribe didn't download: gone")), [](auto& s) { s.downloadFailed = true; }),
       "Cohere Transcribe didn't download: gone"},
      {"failed load without a failed download", in(Phase::idle, false, failed("cohere-transcribe-q8 is not on this Mac yet")),
       "Cohere Transcribe did not load"},
      {"reaching the Studio in every phase but working", in(Phase::pasted, true, loading()), "Reaching your Studio\u2026"},
      {"downloading, whole percent cut", with(in(Phase::idle, false, loading()), [](auto& s) { s.download = 0.999; }),
       "Downloading Cohere Transcribe\u2026 99% of 1.5 GB"},
      {"downloading at the start", with(in(Phase::idle, false, loading()), [](auto& s) { s.download = 0.0; }),
       "Downloading Cohere Transcribe\u2026 0% of 1.5 GB"},
      {"loading", in(Phase::idle, false, loading()), "Loading Cohere Transcribe\u2026"},
      {"failed take, even with a Studio", in(Phase::failed, true, ready()), "Nothing written: no words heard"},
      {"written on the Studio", in(Phase::pasted, true, ready()), "Written on your Studio"},
      {"writing", in(Phase::working, false, ready()), "Writing\u2026"},
      {"ready: the model's name", in(Phase::idle, false, ready()), "Cohere Transcribe"},
      {"a take only copied, and why", with(in(Phase::pasted, false, ready()), [](auto& s) { s.copied = "no window had the keyboard focus, so no paste key was sent"; }),
       "Copied; Ctrl+V pastes it again. Not pasted: no window had the keyboard focus, so no paste key was sent."},
      {"only copied, why unknown, back at idle", with(in(Phase::idle, false, ready()), [](auto& s) { s.copied = ""; }),
       "Copied; Ctrl+V pastes it again."},
      {"only copied, then the next take records", with(in(Phase::recording, false, ready()), [](auto& s) { s.copied = "x"; }),
       "Cohere Transcribe"},
      {"only copied, but the engine failed since", with(in(Phase::idle, false, failed("gone")), [](auto& s) { s.copied = "x"; }),
       "Cohere Transcribe did not load"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(c.in), c.out) << c.why;
}

// Cutting instead of rounding means 100 is shown only for a finished download: 0.999 gives 99.
// Negative values and NaN give 0, so no odd number reaches the status line.
TEST(StatusLine, WholePercentCutsTowardZero) {
  EXPECT_EQ(wholePercent(0.999), 99);
  EXPECT_EQ(wholePercent(0.42), 42);
  EXPECT_EQ(wholePercent(1.0), 100);
  EXPECT_EQ(wholePercent(0.0), 0);
  EXPECT_EQ(wholePercent(-0.5), 0);
  EXPECT_EQ(wholePercent(std::nan("")), 0);
}

// The order is a running download, then its failure, then the engine's failure, and only then the
// descriptive parts. The second check sets three inputs at once to show that the download failure
// hides the other two.
TEST(ModelLine, FirstThatAppliesThenParts) {
  LineInputs none;
  EXPECT_EQ(modelLine(VoiceModel::cohere4, "1.5 GB", LineInputs{0.42, {}, {}, {}}), "Downloading\u2026 42% of 1.5 GB");
  EXPECT_EQ(modelLine(VoiceModel::cohere4, "1.5 GB", LineInputs{{}, "the hub is gone", "also failed", 12}),
            "Didn't download: the hub is gone");
  EXPECT_EQ(modelLine(VoiceModel::cohere8, "2.4 GB", LineInputs{{}, {}, "it broke", 12}), "it broke");
  // The speed is rounded to the nearest whole number with halves going up: 12.5 shows as 13, and
  // 7.49 below as 7.
  EXPECT_EQ(modelLine(VoiceModel::cohere4, "1.5 GB", LineInputs{{}, {}, {}, 12.5}),
            "13\u00D7 real time \u00B7 14 languages \u00B7 the same words, smaller");
  EXPECT_EQ(modelLine(VoiceModel::cohere8, "2.4 GB", none), "14 languages \u00B7 the same words, a larger file");
  EXPECT_EQ(modelLine(VoiceModel::whisperTurbo, "1.6 GB", LineInputs{{}, {}, {}, 7.49}),
            "7\u00D7 real time \u00B7 by OpenAI \u00B7 99 languages");
  // A speed far too large for a sensible whole number drops out of the line, and the other parts
  // stay.
  EXPECT_EQ(modelLine(VoiceModel::whisperTurbo, "1.6 GB", LineInputs{{}, {}, {}, 1e300}), "by OpenAI \u00B7 99 languages");
  // Zero is a valid speed and is shown, and 0.4 rounds down to it. A negative speed, checked
  // below, is left out.
  for (double slow : {0.0, 0.4})
    EXPECT_EQ(modelLine(VoiceModel::cohere8, "2.4 GB", LineInputs{{}, {}, {}, slow}),
              "0\u00D7 real time \u00B7 14 languages \u00B7 the same words, a larger file")
        << slow;
  EXPECT_EQ(modelLine(VoiceModel::cohere8, "2.4 GB", LineInputs{{}, {}, {}, -3}),
            "14 languages \u00B7 the same words, a larger file");
}

TEST(ModelLine, SpeedFile) {
  struct Case {
    const char* json;
    std::optional<double> speed;
  };
  // The file has to be a table whose values are all numbers. One text value spoils it even under
  // another key, while a missing key or a negative speed only means that this model has no speed.
  const std::vector<Case> cases = {
      {R"({"cohere-transcribe-q4": 12.5, "cohere-transcribe-q8": 3})", 12.5},
      {R"({"cohere-transcribe-q8": 3})", std::nullopt},
      {R"({"cohere-transcribe-q4": "fast"})", std::nullopt},
      {R"({"cohere-transcribe-q4": 12, "other": "x"})", std::nullopt},  // not a table of numbers
      {R"({"cohere-transcribe-q4": -4})", std::nullopt},
      {R"({"cohere-transcribe-q4": 0})", 0.0},  // too slow to measure is still a speed
      {R"([12])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(speedFor(VoiceModel::cohere4, c.json), c.speed) << c.json;
}

TEST(ProjectNames, FilterAndShape) {
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> names;
  };
  using V = std::vector<std::string>;
  // The names kept here have a capital letter or a number sign after their first character:
  // PhotoLab, iOS26 and Version2 pass, while Garden, garden, X and 7 do not. Repeats are kept
  // once, in order of first appearance. An entry without a text name is skipped, but an entry that
  // is no object makes the whole answer invalid. An empty list is a valid answer and differs from
  // nullopt.
  const std::vector<Case> cases = {
      {R"({"projects":[{"name":"PhotoLab","id":4},{"name":"garden"}]})", V{"PhotoLab"}},
      {R"({"projects":[{"name":"Garden"},{"name":"PhotoLab"},{"name":"PhotoLab"},{"name":"iOS26"}]})",
       V{"PhotoLab", "iOS26"}},
      {R"({"projects":[{"name":"eShop"},{"name":"Version2"},{"name":"X"},{"name":"7"},{"name":"caf\u00c9"}]})",
       V{"eShop", "Version2", "caf\u00c9"}},
      {R"({"projects":[{"name":"\u00bdprice"},{"name":"half\u00bd"}]})", V{"half\u00bd"}},
      {R"({"projects":[{"id":1},{"name":5},{"name":"NoteBook"}],"other":true})", V{"NoteBook"}},
      {R"({"projects":[]})", V{}},
      {R"({"projects":[{"name":"PhotoLab"},"loose"]})", std::nullopt},
      {R"({"projects":{"name":"PhotoLab"}})", std::nullopt},
      {R"({"items":[]})", std::nullopt},
      {R"([{"name":"PhotoLab"}])", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(projectNames(c.body), c.names) << c.body;
}

// Builds a moment from UTC fields. The tm struct counts years from 1900 and months from 0, so
// March 2026 becomes 126 and 2. timegm reads the fields as UTC, where mktime would use the zone of
// the machine running the test.
Date utc(int year, int month, int day, int hour, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Dictation at(Date when, std::string text) { return Dictation{std::nullopt, when, std::move(text), "", 1, 1}; }

TEST(DayGroups, TodayYesterdayAndWeekdaysInAFixedZone) {
  // Wednesday 4 March 2026, 10:00 in New York (15:00 UTC).
  const Date now = utc(2026, 3, 4, 15);
  const std::vector<Dictation> results = {
      at(utc(2026, 3, 4, 14), "today late"),
      at(utc(2026, 3, 4, 5, 30), "today, just after midnight there"),  // 00:30 in New York
      at(utc(2026, 3, 4, 4, 30), "yesterday, 23:30 there"),
      at(utc(2026, 3, 2, 20), "monday evening"),
      at(utc(2026, 3, 2, 12), "monday noon"),
      at(utc(2026, 3, 3, 12), "tuesday, out of order"),
      at(utc(2026, 3, 2, 9), "monday again"),
  };
  auto groups = dayGroups(results, now, "America/New_York", "en_US");
  // Seven dictations make five groups of 2, 1, 2, 1 and 1. New York is five hours behind UTC on
  // these dates, so 04:30 UTC on 4 March still belongs to 3 March there.
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].label, "Today");
  EXPECT_EQ(groups[0].dictations.size(), 2u);
  EXPECT_EQ(groups[1].label, "Yesterday");
  EXPECT_EQ(groups[1].dictations.size(), 1u);
  EXPECT_EQ(groups[2].label, "Monday, Mar 2");
  EXPECT_EQ(groups[2].dictations.size(), 2u);
  // The Tuesday entry stands after the Monday ones, so it opens a second Yesterday group instead
  // of joining the first.
  EXPECT_EQ(groups[3].label, "Yesterday");  // only neighbours share a group
  EXPECT_EQ(groups[4].label, "Monday, Mar 2");
  EXPECT_EQ(groups[4].dictations[0].text, "monday again");

  // In Tokyo it is already midnight of 5 March: both fall on yesterday there.
  auto tokyo = dayGroups({results[0], results[2]}, now, "Asia/Tokyo", "en_US");
  ASSERT_EQ(tokyo.size(), 1u);  // 23:00 and 13:30 on 4 March there
  EXPECT_EQ(tokyo[0].label, "Yesterday");
  EXPECT_TRUE(dayGroups({}, now, "UTC", "en_US").empty());
}

TEST(Pages, RawValues) {
  // Each page has to survive the trip to its raw text and back.
  for (auto p : allPages) EXPECT_EQ(page(rawValue(p)), p);
  // The enumerator's own lower-case spelling is not a raw value, so it gives no page.
  EXPECT_EQ(page("history"), std::nullopt);
  EXPECT_EQ(page(""), std::nullopt);
}

}  // namespace
}  // namespace murmelo
