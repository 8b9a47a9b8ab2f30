/*
 * Checks how the command line is read, by calling the scanning functions directly on lists of
 * words and comparing their answers. The lists include the program's own path as element 0, which
 * the scanners must pass over. Tables hold the cases, many of them about flags that lack their
 * words, stand twice or stand in another flag's place. The last test turns to the environment and
 * asks whether a graphical session is there.
 */
#include <gtest/gtest.h>

#include "Murmelo/Modes.h"

using namespace murmelo;

namespace {
// Puts the program's name in front, so a case lists only the words the user typed. Cases written
// without it put a flag into element 0 to show that it is ignored there.
std::vector<std::string> argv(std::initializer_list<const char*> words) {
  std::vector<std::string> out{"voxaro"};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}
}  // namespace

TEST(Modes, ScanningOrder) {
  // The kind of mode decides, not the place on the line: a complete --seed wins over an earlier
  // --download, while a --seed without its folder is passed over and the download is taken. Of two
  // equal flags the first counts, and "paused" must be spelt exactly so.
  const struct {
    std::vector<std::string> args;
    std::optional<Mode::Kind> kind;
    std::vector<std::string> values;
    bool paused;
  } cases[] = {
      {argv({}), std::nullopt, {}, false},
      {argv({"--seed", "/tmp/demo"}), Mode::seed, {"/tmp/demo"}, false},
      {argv({"--download", "cohere-transcribe-q4", "--seed"}), Mode::download, {"cohere-transcribe-q4"}, false},
      {argv({"--download", "x", "--seed", "dir"}), Mode::seed, {"dir"}, false},
      {argv({"--seed", "a", "--seed", "b"}), Mode::seed, {"a"}, false},
      {argv({"--play", "/tmp/log"}), std::nullopt, {}, false},
      {argv({"--play", "/tmp/log", "abc"}), Mode::play, {"/tmp/log", "abc"}, false},
      {argv({"--play", "/tmp/log", "3", "paused"}), Mode::play, {"/tmp/log", "3"}, true},
      {argv({"--play", "/tmp/log", "3", "Paused"}), Mode::play, {"/tmp/log", "3"}, false},
      {{"--seed", "x"}, std::nullopt, {}, false},  // element 0 is the program path
      {argv({"--Seed", "x"}), std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    auto m = scanModes(c.args);
    ASSERT_EQ(m.has_value(), c.kind.has_value());
    // Both sides are empty here, as the assertion above has shown, so there is nothing more to
    // compare.
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind);
    EXPECT_EQ(m->values, c.values);
    EXPECT_EQ(m->paused, c.paused);
  }
}

TEST(Modes, Numbers) {
  EXPECT_EQ(downloadProgressLine(0, 0, 0), "download: 0%");
  // The first two numbers are added before dividing: 300 + 74 is 374 of 1000, or 37.4 percent,
  // shown without the fraction.
  EXPECT_EQ(downloadProgressLine(300, 74, 1000), "download: 37%");
  EXPECT_EQ(downloadProgressLine(1000, 0, 1000), "download: 100%");
  // 5 of 0.5 would be 1000 percent; such a total gives 0 instead, just as a total of 0 does.
  EXPECT_EQ(downloadProgressLine(5, 0, 0.5), "download: 0%");
}

TEST(Modes, WindowModesAndUrl) {
  auto film = filmRun(argv({"--film", "a.wav", "out"}));
  ASSERT_TRUE(film);
  EXPECT_EQ(film->audio, "a.wav");
  EXPECT_EQ(film->folder, "out");
  EXPECT_EQ(film->writing, 0.35);
  EXPECT_FALSE(film->failed);
  // The words of the first --film are used, and the second flag with its words changes nothing.
  film = filmRun(argv({"--film", "a.wav", "out", "1.5", "failed", "--film", "b", "c"}));
  ASSERT_TRUE(film);
  EXPECT_EQ(film->writing, 1.5);
  EXPECT_TRUE(film->failed);
  // A word that is no number still uses up the number's place, so "failed" after it is read and
  // the time stays at its default of 0.35.
  film = filmRun(argv({"--film", "a.wav", "out", "soon", "failed"}));
  ASSERT_TRUE(film);
  EXPECT_EQ(film->writing, 0.35);
  EXPECT_TRUE(film->failed);
  EXPECT_FALSE(filmRun(argv({"--film", "a.wav"})));
  EXPECT_FALSE(filmRun(argv({"--shoot", "x"})));

  EXPECT_EQ(shootRun(argv({"--film", "a.wav", "--shoot", "shots"})), "shots");
  EXPECT_EQ(shootRun(argv({"--shoot"})), std::nullopt);
  EXPECT_EQ(urlArgument(argv({"--url", "voxaro://settings"})), "voxaro://settings");
  EXPECT_EQ(urlArgument(argv({"--url"})), std::nullopt);
  EXPECT_TRUE(toggleArgument(argv({"--toggle"})));
  EXPECT_FALSE(toggleArgument(argv({"--url", "voxaro://settings"})));
}

TEST(FilmScan, ReadsTheWordsAfterTheFirstFilm) {
  struct Case {
    // The optional words go by position. "failed" directly after the folder stands in the number's
    // place and so sets nothing. A number must be finite and fill the whole word: nan, inf, 1e999,
    // which is too large for a double, and 2s all fall back to 0.35, while -2.5 is kept.
    std::vector<std::string> args;
    bool found;
    double writing;
    bool failed;
  } cases[] = {
      {{"voxaro", "--film", "a.wav", "out"}, true, 0.35, false},
      {{"voxaro", "--film", "a.wav", "out", "1"}, true, 1, false},
      {{"voxaro", "--film", "a.wav", "out", "1", "failed"}, true, 1, true},
      {{"voxaro", "--film", "a.wav", "out", "x", "failed"}, true, 0.35, true},
      {{"voxaro", "--film", "a.wav", "out", "failed"}, true, 0.35, false},
      {{"voxaro", "--film", "a.wav", "out", "nan"}, true, 0.35, false},
      {{"voxaro", "--film", "a.wav", "out", "inf"}, true, 0.35, false},
      {{"voxaro", "--film", "a.wav", "out", "1e999"}, true, 0.35, false},
      {{"voxaro", "--film", "a.wav", "out", "-2.5"}, true, -2.5, false},
      {{"voxaro", "--film", "a.wav", "out", "2s"}, true, 0.35, false},
      {{"voxaro", "--film", "a.wav"}, false, 0, false},
      {{"voxaro", "--film"}, false, 0, false},
      {{"voxaro"}, false, 0, false},
      {{"voxaro", "--film", "a.wav", "--film", "b.wav", "out"}, true, 0.35, false},
  };
  for (const auto& c : cases) {
    const auto r = filmRun(c.args);
    ASSERT_EQ(r.has_value(), c.found) << c.args.size();
    if (!r) continue;
    EXPECT_EQ(r->writing, c.writing);
    EXPECT_EQ(r->failed, c.failed);
  }
  // The two words after the flag are taken as they stand, so the second --film becomes the
  // folder's name and does not start a new scan.
  const auto r = filmRun({"voxaro", "--film", "a.wav", "--film", "b.wav"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->audio, "a.wav");
  EXPECT_EQ(r->folder, "--film");
}

TEST(Modes, UpdatesStayOffWhereverAWindowModeFlagStands) {
  const struct {
    std::vector<std::string> args;
    bool allowed;
  } cases[] = {
      {argv({}), true},
      {argv({"--url", "voxaro://settings"}), true},
      // A flag without its words starts no window mode, but still keeps the updater off.
      {argv({"--shoot"}), false},
      {argv({"--film"}), false},
      {argv({"--film", "a.wav"}), false},
      {argv({"--shoot", "shots"}), false},
      {argv({"--film", "a.wav", "out"}), false},
      {argv({"--url", "x", "--film"}), false},
      {argv({"--Shoot", "shots", "--films"}), true},  // whole words, case-sensitive
      {{"--shoot"}, true},                            // the program's own path is no argument
  };
  for (const auto& c : cases) {
    // The cases have no names, so a failure prints the words themselves.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(updatesAllowed(c.args), c.allowed) << shown;
  }
}

TEST(Modes, HelpVersionAndUnknownOptions) {
  const struct {
    // The first word that no flag has claimed and that looks like a long option is unknown, but a
    // help flag further on wins over it. The optional words of --film and --play are claimed only
    // if they fit: -6 is a number and passes, while --x in the same place is reported.
    std::vector<std::string> args;
    std::optional<Info::Kind> kind;
    std::string word;
  } cases[] = {
      {argv({}), std::nullopt, ""},
      {argv({"--help"}), Info::help, "--help"},
      {argv({"-h"}), Info::help, "-h"},
      {argv({"--version"}), Info::version, "--version"},
      {argv({"--verbose", "--help"}), Info::help, "--help"},
      {argv({"--verbose"}), Info::unknown, "--verbose"},
      {argv({"--Help"}), Info::unknown, "--Help"},
      // Words that a flag takes are no options, whatever they look like.
      {argv({"--url", "--odd"}), std::nullopt, ""},
      {argv({"--toggle"}), std::nullopt, ""},
      {argv({"--seed", "--dir"}), std::nullopt, ""},
      {argv({"--film", "a.wav", "out", "-6", "failed", "--x"}), Info::unknown, "--x"},
      {argv({"--film", "a.wav", "out", "--x"}), Info::unknown, "--x"},
      {argv({"--play", "log", "3", "paused"}), std::nullopt, ""},
      {argv({"--play", "log", "3", "--later"}), Info::unknown, "--later"},
      // Qt's own single-dash options go to Qt.
      {argv({"-platform", "offscreen"}), std::nullopt, ""},
      {{"--help"}, std::nullopt, ""},  // element 0 is the program path
  };
  for (const auto& c : cases) {
    const auto info = infoRun(c.args);
    ASSERT_EQ(info.has_value(), c.kind.has_value()) << c.args.back();
    if (!info) continue;
    EXPECT_EQ(info->kind, *c.kind);
    EXPECT_EQ(info->word, c.word);
  }
}

TEST(Modes, AGraphicalSessionNeedsADisplayOrAPlatformWithout) {
  // A non-empty display of either kind is enough, and an empty string counts as unset. Without
  // one, only the platforms that draw to no screen pass, offscreen and minimal; xcb needs an X
  // server and does not.
  const struct {
    const char* display;
    const char* wayland;
    const char* platform;
    bool graphical;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},   {"", "", nullptr, false},          {":0", nullptr, nullptr, true},
      {nullptr, "wayland-0", nullptr, true}, {nullptr, nullptr, "xcb", false}, {nullptr, nullptr, "offscreen", true},
      {nullptr, nullptr, "minimal", true},  {nullptr, nullptr, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(graphicalSession(c.display, c.wayland, c.platform), c.graphical)
        << (c.display ? c.display : "-") << (c.wayland ? c.wayland : "-") << (c.platform ? c.platform : "-");
}
