/*
 * Checks the text of the event log and the speed record, byte for byte where it matters. Small
 * functions turn an event into named fields, `logLine` adds the time and makes one line of JSON,
 * and `appendLog` puts that line at the end of the log in the home folder. The speed record is a
 * separate file: `countsForSpeed` decides whether a result is fit for it, `recordSpeed` replaces
 * one model's entry and `readSpeed` returns them all. The file tests work in temporary folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Murmelo/App+Log.h"
#include "Platform/Format.h"
#include "Platform/Json.h"
#include "Support/TempDir.h"

using namespace murmelo;
using namespace murmelo::applog;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// One fixed moment for the whole file, so the expected lines can hold the time as plain text. The
// parse result is used unchecked, which is fine for a constant that is known to parse.
platform::Date at() { return *platform::format::parseIso8601("2026-03-04T09:05:07Z"); }

// The mask keeps the permission bits and drops the file type that `st_mode` also carries. If the
// path doesn't exist, the zeroed struct gives 0, which matches neither of the modes the tests
// expect.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// The lines are compared whole, because a reader of the log may depend on any part of them. They
// show the format's rules: fields sorted by name, slashes written as `\/`, and characters such as
// ⌘ left as they are.
TEST(EventLog, GoldenLines) {
  // Filled by position: the shortcut and whether it was registered, the microphone's state,
  // accessibility (not granted here), input monitoring (granted), the hold key, open at login, and
  // the Studio's address, without which the words are written on this Mac.
  LaunchFacts facts{"\u2303\u2325Space", true, "granted", false, true, "Right \u2318", "off", std::nullopt};
  LaunchFacts studio = facts;
  studio.tapKeyRegistered = false;
  studio.studioUrl = "http://studio.tail:7390/";
  // The cases also pin the rounding: 3.14159 seconds becomes "3.14", 1.236 becomes "1.24", levels
  // of -41.6 and -70.2 become -42 and -70, and positions keep one decimal, as in 830.0. The raw
  // strings need the delimiter `x` because some lines contain a bracket followed by a quote, which
  // would end a plain one.
  const struct {
    EventFields fields;
    std::string line;
  } cases[] = {
      {launch(facts),
       R"x({"accessibility":"not granted","at":"2026-03-04T09:05:07Z","event":"launch","hold key":"Right ⌘",)x"
       R"x("input monitoring":"granted","microphone":"granted","open at login":"off","tap key ⌃⌥Space":"registered",)x"
       R"x("words written":"on this Mac"})x"},
      {launch(studio),
       R"x({"accessibility":"not granted","at":"2026-03-04T09:05:07Z","event":"launch","hold key":"Right ⌘",)x"
       R"x("input monitoring":"granted","microphone":"granted","open at login":"off",)x"
       R"x("tap key ⌃⌥Space":"taken by another app","words written":"by http:\/\/studio.tail:7390\/"})x"},
      {tapKey("\u2303\u2325K", false),
       R"x({"at":"2026-03-04T09:05:07Z","event":"tap key","key":"⌃⌥K","state":"taken by another app"})x"},
      {askOff(), R"x({"at":"2026-03-04T09:05:07Z","event":"ask key","state":"off"})x"},
      {askRegistered("/usr/local/bin/ask"),
       R"x({"at":"2026-03-04T09:05:07Z","event":"ask key","key":"a tap of Right ⌘","runs":"\/usr\/local\/bin\/ask","state":"registered"})x"},
      {askExit(3), R"x({"at":"2026-03-04T09:05:07Z","event":"ask key","exit":"3","state":"pressed"})x"},
      {askError("No such file"),
       R"x({"at":"2026-03-04T09:05:07Z","error":"No such file","event":"ask key","state":"pressed"})x"},
      {openAtLogin("on"), R"x({"at":"2026-03-04T09:05:07Z","event":"open at login","state":"on"})x"},
      {holdKey("Right \u2325"), R"x({"at":"2026-03-04T09:05:07Z","event":"hold key","key":"Right ⌥"})x"},
      {holdKeyListening("fn"), R"x({"at":"2026-03-04T09:05:07Z","event":"hold key","key":"fn","state":"listening"})x"},
      {micFailed("Can't hear the microphone"),
       R"x({"at":"2026-03-04T09:05:07Z","error":"Can't hear the microphone","event":"microphone","state":"didn't start"})x"},
      {modelLoaded("cohere-transcribe-q4", 3.14159),
       R"x({"at":"2026-03-04T09:05:07Z","event":"model loaded","model":"cohere-transcribe-q4","seconds":"3.14"})x"},
      {modelFailed("no model"), R"x({"at":"2026-03-04T09:05:07Z","error":"no model","event":"model failed"})x"},
      {studioAnswering("http://mini:7390/"),
       R"x({"at":"2026-03-04T09:05:07Z","event":"studio","on":"http:\/\/mini:7390\/","state":"answering"})x"},
      {studioError("refused"), R"x({"at":"2026-03-04T09:05:07Z","error":"refused","event":"studio"})x"},
      {noVoice("too quiet", 1.236, -41.6, -70.2),
       R"x({"at":"2026-03-04T09:05:07Z","event":"no voice","level":"loudest -42 dBFS, quietest -70 dBFS","talk":"1.24","why":"too quiet"})x"},
      {fileFailed("/tmp/a b.m4a", "not audio"),
       R"x({"at":"2026-03-04T09:05:07Z","error":"not audio","event":"file failed","file":"\/tmp\/a b.m4a"})x"},
      {talkWindowMoved(830, 80.5, std::nullopt),
       R"x({"at":"2026-03-04T09:05:07Z","event":"talk window","saved":"none","state":"moved","to":"(830.0, 80.5)"})x"},
      {talkWindowPlaced("830 80 260 64 0 0 1920 1080", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024.5}}),
       R"x({"at":"2026-03-04T09:05:07Z","event":"talk window","saved":"830 80 260 64 0 0 1920 1080",)x"
       R"x("screens":"(0.0, 0.0, 1920.0, 1080.0) (1920.0, 0.0, 1280.0, 1024.5)","state":"placed at bottom centre"})x"},
      {linkIgnored(""), R"x({"at":"2026-03-04T09:05:07Z","event":"link","host":"","state":"ignored: not one of his Macs"})x"},
      {updateUnsigned(),
       R"x({"at":"2026-03-04T09:05:07Z","event":"update","state":"staged build not validly signed: left as it is"})x"},
      {updateNoPlainVersion(),
       R"x({"at":"2026-03-04T09:05:07Z","event":"update","state":"staged build's version is not a plain number: left as it is"})x"},
      {updateNotNewer(),
       R"x({"at":"2026-03-04T09:05:07Z","event":"update","state":"staged build not newer than the running one: left as it is"})x"},
      {updateInstalling("/home/u/Library/Caches/murmelo/next/Voxaro.app"),
       R"x({"at":"2026-03-04T09:05:07Z","event":"update","from":"\/home\/u\/Library\/Caches\/murmelo\/next\/Voxaro.app",)x"
       R"x("state":"installing the staged build while idle"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(logLine(c.fields, at()), c.line);
}

TEST(EventLog, TheWritersTimeReplacesACallersAt) {
  // The time of writing wins over an `at` among the fields, so an event can't carry a false time.
  // In the second line, the byte FF can't occur in UTF-8 and comes out as U+FFFD, whose three
  // bytes are EF BF BD.
  EXPECT_EQ(logLine({{"event", "music"}, {"at", "yesterday"}}, at()),
            R"x({"at":"2026-03-04T09:05:07Z","event":"music"})x");
  // Broken UTF-8 from outside is mended, never refused.
  EXPECT_EQ(logLine({{"event", "x"}, {"text", "a\xff"}}, at()),
            "{\"at\":\"2026-03-04T09:05:07Z\",\"event\":\"x\",\"text\":\"a\xEF\xBF\xBD\"}");
}

TEST(EventLog, AHugeValueKeepsItsStartAndSaysWhatWasLeftOut) {
  // A Studio's answer of 15 MiB: the line stays small and still valid JSON.
  const std::string answer(15u << 20, 'a');
  const std::string line = logLine({{"event", "dictation"}, {"text", answer}}, at());
  // Twice the limit leaves room for the other fields and for the note about what was cut, while
  // still proving that the 15 MiB didn't get through.
  EXPECT_LT(line.size(), 2 * murmelo::applog::kLogValueLimit);
  const auto parsed = platform::json::parse(line);
  ASSERT_TRUE(parsed.is_object());
  const std::string text = parsed["text"].get<std::string>();
  // The note counts bytes, not characters: the original length less the limit.
  EXPECT_EQ(text, std::string(murmelo::applog::kLogValueLimit, 'a') + "\u2026 (" +
                      std::to_string(answer.size() - murmelo::applog::kLogValueLimit) + " more bytes left out)");
  // Never cut inside a character; a value at the limit stays whole.
  const std::string wide = std::string(murmelo::applog::kLogValueLimit - 1, 'b') + "\u00e9\u00e9";
  // The first é takes two bytes and begins at the last byte below the limit, so it would be split
  // there. It is dropped whole, which leaves limit - 1 bytes of text before the ellipsis.
  const std::string cut = platform::json::parse(logLine({{"event", "x"}, {"text", wide}}, at()))["text"].get<std::string>();
  // The length compared is limit + 2 because the ellipsis itself takes three bytes: limit - 1 + 3.
  EXPECT_EQ(cut.substr(0, murmelo::applog::kLogValueLimit + 2), std::string(murmelo::applog::kLogValueLimit - 1, 'b') + "\u2026");
  EXPECT_TRUE(platform::json::isValidUtf8(cut));
  // Exactly at the limit nothing is cut and no note is added; shortening starts one byte above it.
  const std::string full(murmelo::applog::kLogValueLimit, 'c');
  EXPECT_EQ(platform::json::parse(logLine({{"event", "x"}, {"text", full}}, at()))["text"], full);
}

TEST(EventLog, DictationLines) {
  const Result said{"Hello there.", "hello there", 3.456, 0.1234};
  // The base context: no file, the model's name, no Studio and no Studio host. The others are
  // copies with one thing changed or variants with a Studio, so each case shows what that one
  // difference does to the line.
  DictationContext here{"", "cohere-transcribe-q8", false, std::nullopt};
  DictationContext file = here;
  file.file = "memo.m4a";
  DictationContext studio{"", "cohere-transcribe-q4", true, std::string("mini.tail")};
  // A Studio whose host isn't known still has to be told from a local model, so the line says "on
  // the Studio" instead of the model's name.
  DictationContext bare{"", "cohere-transcribe-q4", true, std::nullopt};
  DictationContext unfocused = here;
  unfocused.copiedWhy = "no window had the keyboard focus, so no paste key was sent";
  const struct {
    Result result;
    std::optional<PasteOutcome> outcome;
    DictationContext context;
    std::string model, paste, file;
  } cases[] = {
      {said, PasteOutcome::pasted, here, "cohere-transcribe-q8", "pasted with ⌘V, kept on the clipboard", ""},
      {said, PasteOutcome::copied, here, "cohere-transcribe-q8",
       "copied only: Accessibility not granted, so ⌘V was not sent", ""},
      // a paste that was sent for but could not be typed says why
      {said, PasteOutcome::copied, unfocused, "cohere-transcribe-q8",
       "copied only: no window had the keyboard focus, so no paste key was sent", ""},
      {said, std::nullopt, file, "cohere-transcribe-q8", "not pasted: a file run never pastes", "memo.m4a"},
      {Result{}, std::nullopt, here, "cohere-transcribe-q8", "nothing to paste", ""},
      {said, PasteOutcome::pasted, studio, "on mini.tail", "pasted with ⌘V, kept on the clipboard", ""},
      {said, PasteOutcome::pasted, bare, "on the Studio", "pasted with ⌘V, kept on the clipboard", ""},
  };
  for (const auto& c : cases) {
    // An absent outcome has two meanings, told apart by the context: with a file it is a file run,
    // without one there was nothing to paste.
    auto f = dictationFields(c.result, c.outcome, c.context);
    EXPECT_EQ(f["event"], "dictation");
    EXPECT_EQ(f["model"], c.model);
    EXPECT_EQ(f["paste"], c.paste);
    EXPECT_EQ(f["file"], c.file);
    EXPECT_EQ(f["text"], c.result.text);
    EXPECT_EQ(f["raw"], c.result.raw);
    // The eight are event, file, model, paste, raw, talk, text and wait. The time isn't among
    // them, since `logLine` adds it.
    EXPECT_EQ(f.size(), 8u);
  }
  // Talk is rounded to two decimals and the wait to three: 3.456 gives "3.46" and 0.1234 gives
  // "0.123".
  EXPECT_EQ(logLine(dictationFields(said, PasteOutcome::pasted, here), at()),
            R"x({"at":"2026-03-04T09:05:07Z","event":"dictation","file":"","model":"cohere-transcribe-q8",)x"
            R"x("paste":"pasted with ⌘V, kept on the clipboard","raw":"hello there","talk":"3.46","text":"Hello there.",)x"
            R"x("wait":"0.123"})x");
}

TEST(EventLog, FirstLineMakesTheHomeAndLaterLinesAppend) {
  TempDir dir;
  // Neither "a" nor "home" exists yet, so the first write has to make both.
  const auto home = dir / "a" / "home";
  ASSERT_TRUE(appendLog(home, askOff(), at()));
  // What was dictated ends up in this log, so the folder and the file are open to their owner
  // alone.
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home / "log.jsonl"), 0600u);
  ASSERT_TRUE(appendLog(home, holdKey("fn"), at()));
  EXPECT_EQ(readText(home / "log.jsonl"),
            "{\"at\":\"2026-03-04T09:05:07Z\",\"event\":\"ask key\",\"state\":\"off\"}\n"
            "{\"at\":\"2026-03-04T09:05:07Z\",\"event\":\"hold key\",\"key\":\"fn\"}\n");
}

TEST(EventLog, KeepsWhatTheFileHeldAndSurvivesAnUnwritableHome) {
  TempDir dir;
  writeText(dir / "log.jsonl", "{\"event\":\"old\"}\n");
  // The old line has no time and stays that way: the writer adds to the end and doesn't parse or
  // rewrite what is there.
  ASSERT_TRUE(appendLog(dir.path(), askOff(), at()));
  EXPECT_EQ(readText(dir / "log.jsonl"),
            "{\"event\":\"old\"}\n{\"at\":\"2026-03-04T09:05:07Z\",\"event\":\"ask key\",\"state\":\"off\"}\n");
  // A home that is a file: the line is lost, nothing throws.
  writeText(dir / "file", "x");
  EXPECT_FALSE(appendLog(dir / "file", askOff(), at()));
  EXPECT_EQ(readText(dir / "file"), "x");
}

// Each case fails one condition, and the second meets them all. 30 seconds is the shortest talk
// that counts, so 29.9 is out. A wait of 0 is refused, as the speed is talk divided by wait. Words
// from a Studio say nothing about this Mac.
TEST(SpeedRecord, WhichResultsCount) {
  const struct {
    Result result;
    bool studio;
    bool counts;
  } cases[] = {
      {{"words", "words", 29.9, 2.5}, false, false},
      {{"words", "words", 30.0, 2.5}, false, true},
      {{"", "", 45.0, 2.5}, false, false},
      {{"words", "words", 45.0, 0.0}, false, false},
      {{"words", "words", 45.0, 2.5}, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(countsForSpeed(c.result, c.studio), c.counts) << c.result.talk;
}

TEST(SpeedRecord, ReplacesTheModelsEntryAndKeepsTheOthers) {
  TempDir dir;
  const auto file = dir / "models" / "speed.json";
  // The folder "models" is made on the first record. A whole number is written without decimals:
  // 30 / 2.5 appears as 12, not 12.0.
  ASSERT_TRUE(recordSpeed(file, "cohere-transcribe-q4", 30.0 / 2.5));
  EXPECT_EQ(readText(file), R"x({"cohere-transcribe-q4":12})x");
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_TRUE(recordSpeed(file, "cohere-transcribe-q8", 7.25));
  // The q4 model is recorded a second time, after q8. Two entries remain, not three, with q4 at
  // its new value of 20.5 and q8 untouched.
  ASSERT_TRUE(recordSpeed(file, "cohere-transcribe-q4", 20.5));
  auto table = readSpeed(file);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], (std::pair<std::string, double>("cohere-transcribe-q4", 20.5)));
  EXPECT_EQ(table[1], (std::pair<std::string, double>("cohere-transcribe-q8", 7.25)));
}

TEST(SpeedRecord, ADamagedFileGivesWayToTheCurrentEntry) {
  TempDir dir;
  // Three kinds of damage: text that isn't JSON, JSON that isn't an object, and an object whose
  // value isn't a number. All of them read as an empty table.
  for (const char* damaged : {"{not json", "[1,2]", R"x({"cohere-transcribe-q8":"fast"})x"}) {
    writeText(dir / "speed.json", damaged);
    EXPECT_TRUE(readSpeed(dir / "speed.json").empty()) << damaged;
    // Recording succeeds over the damage and leaves only the new entry, so a spoilt file costs the
    // old speeds but doesn't block later ones.
    ASSERT_TRUE(recordSpeed(dir / "speed.json", "whisper-large-v3-turbo", 1.5));
    EXPECT_EQ(readText(dir / "speed.json"), R"x({"whisper-large-v3-turbo":1.5})x");
  }
}
