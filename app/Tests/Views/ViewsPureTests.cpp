/*
 * Checks the text functions behind the settings shell, the permission banner and the history page:
 * plain values go in, and the wording, ranges or ids that come out are compared without building a
 * window. Two tests touch process-wide state: the paste consent reached through
 * texts::pasteConsent(), which is set back at the end, and the TZ variable, which stays set for
 * later code in the same process. The last test holds two vocabularies apart, the Linux key names
 * shown to the user and the symbols label() gives for storage and logs.
 */
#include <gtest/gtest.h>

#include "Murmelo/Keys.h"
#include "Murmelo/Texts.h"
#include "Murmelo/Views.h"
#include "Platform/Format.h"

using namespace murmelo;
using namespace murmelo::views;

// Seconds are cut off (59.9 gives 59s) but minutes are rounded: 89 s is 1.48 min and reads 1m, 90
// s is 1.5 and reads 2m. The unit is chosen before rounding, so 3599 s still reads 60m and hours
// with one decimal start at 3600. Negative input reads 0s.
TEST(SettingsShell, ShortDurations) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},     {59.9, "59s"},   {60, "1m"},      {89, "1m"},     {90, "2m"},
               {3599, "60m"}, {3600, "1.0h"},  {5400, "1.5h"},  {50, "50s"},    {-3, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(shortDuration(c.seconds), c.text) << c.seconds;
  // 40 words in 10 s save 50 s; 4 words in 30 s save nothing.
  EXPECT_EQ(shortDuration(Stats{40, 10, 0}.saved()), "50s");
  // The expected savings fit 40 typed words a minute: 40 words take 60 s, less 10 s spoken leaves
  // 50. Four words take 6 s, less than the 30 s spoken, and the loss shows as 0s.
  EXPECT_EQ(shortDuration(Stats{4, 30, 0}.saved()), "0s");
}

TEST(SettingsShell, TextsOfTheShell) {
  EXPECT_STREQ(tabLabel(Page::history), "Words");
  EXPECT_STREQ(tabLabel(Page::models), "Engine");
  EXPECT_EQ(searchPrompt(HoldChoice::rightOption), "Search words, or hold Right Alt\u2026");
  EXPECT_EQ(engineName(true, VoiceModel::cohere4), "Written on Studio");
  EXPECT_EQ(engineName(false, VoiceModel::whisperTurbo), "Whisper Turbo");
  EXPECT_EQ(engineName(false, VoiceModel::cohere8), "Cohere Transcribe");
  // The separator follows the locale name passed in, not the locale of the process, so both styles
  // can be checked in one run.
  EXPECT_EQ(groupedInteger(1234567, "en_US"), "1,234,567");
  EXPECT_EQ(groupedInteger(1234567, "de_DE"), "1.234.567");
  EXPECT_EQ(groupedInteger(0, "en_US"), "0");
}

TEST(PermissionBanner, TextFollowsWhatIsMissing) {
  EXPECT_EQ(bannerText({true, false}),
            "Pasting is off: your words wait on the clipboard, and holding the key does nothing.");
  EXPECT_EQ(bannerText({false, true}), "Microphone is off: Voxaro can't hear you.");
  EXPECT_EQ(bannerText({false, false}), "Microphone and Pasting are off: Voxaro can't hear you or paste.");
  // pasteConsent() hands out a reference to shared state, so this assignment changes the wording
  // of every later bannerText call until it is set back below. Only the name of the missing
  // permission differs; the rest of the sentence stays the same.
  texts::pasteConsent() = texts::PasteConsent::remoteControl;
  EXPECT_EQ(bannerText({true, false}),
            "Remote control is off: your words wait on the clipboard, and holding the key does nothing.");
  texts::pasteConsent() = texts::PasteConsent::none;
  EXPECT_FALSE(bannerVisible({true, true}));
  EXPECT_TRUE(bannerVisible({true, false}));
}

// Ranges are half-open UTF-16 offsets, grouped by query word in query order and not sorted by
// position, so "runs" at 7 comes after the second "cohere" at 15. Matching ignores case, also for
// accented letters. Within one word the search goes on after the end of a match: "aa" in "aaa"
// gives {0, 2} but not {1, 3}. Different words may overlap.
TEST(HistoryPage, HighlightMarksEverySubstringOfEachWord) {
  struct Case {
    std::u16string text, query;
    std::vector<std::pair<int, int>> ranges;
  } cases[] = {
      {u"banana", u"an", {{1, 3}, {3, 5}}},
      {u"Cohere runs on COHERE", u"  cohere   runs ", {{0, 6}, {15, 21}, {7, 11}}},
      {u"anything", u"   ", {}},
      {u"tab separated", u"tab\tsep", {}},  // only spaces split words: one word, not found
      {u"Caf\u00e9 CAF\u00c9", u"caf\u00e9", {{0, 4}, {5, 9}}},
      {u"aaa", u"aa a", {{0, 2}, {0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(highlightRanges(c.text, c.query), c.ranges);
}

// Without a choice the first entry in list order is selected, here id 7, not the lowest id. An
// empty list selects nothing. The count shows the total alone until there is a query, then matches
// out of the total.
TEST(HistoryPage, SelectionCountsAndEmptyTexts) {
  Dictation a, b;
  a.id = 7;
  b.id = 3;
  EXPECT_EQ(selectedId(std::nullopt, {a, b}), 7);
  EXPECT_EQ(selectedId(3, {a, b}), 3);
  EXPECT_EQ(selectedId(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(countText("", 12, 345), "345 LOCAL TAKES");
  EXPECT_EQ(countText("co", 12, 345), "12 OF 345");
  EXPECT_EQ(emptyTexts("", HoldChoice::rightCommand),
            std::make_pair(std::string("No dictations yet"),
                           std::string("Hold Right Super anywhere and speak \u2014 your words appear here locally.")));
  EXPECT_EQ(emptyTexts("zebra", HoldChoice::fn).first, "No matches for \u201czebra\u201d");
}

TEST(HistoryPage, TimesUseTheTwentyFourHourClock) {
  setenv("TZ", "Europe/Berlin", 1);
  // The C library has to reread TZ before local times are computed. Berlin is one hour ahead of
  // UTC in March and two in July, so the two cases cover winter and summer time as well as the
  // leading zero.
  tzset();
  EXPECT_EQ(timeLabel(*platform::format::parseIso8601("2026-03-04T20:05:00Z")), "21:05");
  EXPECT_EQ(timeLabel(*platform::format::parseIso8601("2026-07-04T07:09:00Z")), "09:09");
}

TEST(LinuxWording, KeysReadAsLinuxDesktopsNameThem) {
  struct Case {
    TapKey key;
    std::vector<std::string> keys;
    std::string written;
  };
  // The modifier bits can be read off the rows: 0x1000 gives Ctrl, 0x800 Alt, 0x200 Shift and
  // 0x100 Super, and the names appear in that order. A default TapKey is the Ctrl+Alt+Space
  // shortcut that the reset tip names. Symbol labels such as the return arrow become words, while
  // a plain character stays as it is.
  const std::vector<Case> cases = {
      {TapKey{}, {"Ctrl", "Alt", "Space"}, "Ctrl+Alt+Space"},
      {TapKey{40, 0x1000 | 0x200, "K"}, {"Ctrl", "Shift", "K"}, "Ctrl+Shift+K"},
      {TapKey{36, 0x100, "\u21a9"}, {"Super", "Enter"}, "Super+Enter"},
      {TapKey{48, 0x800 | 0x100, "\u21e5"}, {"Alt", "Super", "Tab"}, "Alt+Super+Tab"},
      {TapKey{51, 0, "\u232b"}, {"Backspace"}, "Backspace"},
      {TapKey{50, 0, "`"}, {"`"}, "`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts::shortcutKeys(c.key), c.keys) << c.written;
    EXPECT_EQ(texts::shortcut(c.key), c.written);
  }
  EXPECT_STREQ(texts::holdKey(HoldChoice::rightCommand), "Right Super");
  EXPECT_STREQ(texts::holdKey(HoldChoice::rightOption), "Right Alt");
  EXPECT_STREQ(texts::holdKey(HoldChoice::fn), "Right Ctrl");
  EXPECT_EQ(texts::resetShortcutTip(), "Back to Ctrl+Alt+Space");
  // What is stored and logged keeps the program's own names.
  EXPECT_STREQ(label(HoldChoice::rightCommand), "Right \u2318");
  // The same choice reads "Right Ctrl" on screen and "fn" here. Swapping label() for holdKey()
  // would change what is stored and logged.
  EXPECT_STREQ(label(HoldChoice::fn), "fn");
  EXPECT_EQ(label(TapKey{}), "\u2303\u2325Space");
  EXPECT_EQ(emptyTexts("", HoldChoice::fn).second,
            "Hold Right Ctrl anywhere and speak \u2014 your words appear here locally.");
}
