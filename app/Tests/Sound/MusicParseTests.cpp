// What the media pauser reads from the now-playing child.
#include <gtest/gtest.h>

#include "Murmelo/Sound.h"

namespace {

using murmelo::Music;
using murmelo::NowPlaying;

NowPlaying answer(bool playing, int32_t pid) {
  NowPlaying a;
  a.playing = playing;
  a.pid = pid;
  return a;
}
// Playing and pid keep their default values, so a failed parse must not pass on half an answer,
// even where the output said "playing=1".
NowPlaying failure(const std::string& reason) {
  NowPlaying a;
  a.reason = "couldn't ask: " + reason;
  return a;
}

TEST(MusicParse, Cases) {
  struct Case {
    std::string output;
    NowPlaying expected;
  };
  // Tokens are split at white space and the first value for a key wins. Only the value "1" means
  // playing; anything else is a valid "not playing". The pid must be a whole 32-bit number:
  // 2147483647 passes and 2147483648 fails. Without a usable pid the entire output, trimmed at
  // both ends, becomes the reason. The lowest value is written as -2147483647 - 1 because
  // 2147483648 doesn't fit an int.
  const Case cases[] = {
      {"playing=1 pid=123\n", answer(true, 123)},
      {"pid=123 playing=1", answer(true, 123)},
      {"playing=1 playing=0 pid=5", answer(true, 5)},
      {"playing=0 pid=4321\n", answer(false, 4321)},
      {"playing=true pid=5", answer(false, 5)},
      {"playing=1\tpid=+7\r\n", answer(true, 7)},
      {"playing=1 pid=-2147483648", answer(true, -2147483647 - 1)},
      {"playing=1 pid=2147483647", answer(true, 2147483647)},
      {"==playing=1 pid=9", answer(true, 9)},         // leading "=" are skipped
      {"playing= playing=1 pid=3", answer(true, 3)},  // a key with no value gives nothing
      {"junk pid=8 x=y=z playing=1", answer(true, 8)},
      {"playing=1 pid=abc", failure("playing=1 pid=abc")},
      {"playing=1 pid=2147483648", failure("playing=1 pid=2147483648")},
      {"playing=1 pid=", failure("playing=1 pid=")},
      {"playing=1 pid=+", failure("playing=1 pid=+")},
      {"playing=1 pid=1.5", failure("playing=1 pid=1.5")},
      {"  playing=1\n", failure("playing=1")},
      {"no answer\n", failure("no answer")},
      {"no MediaRemote\n", failure("no MediaRemote")},
      {"", failure("")},
      {"Can't load 'x.so' for module: x.so: cannot open shared object file at -e line 1.\n",
       failure("Can't load 'x.so' for module: x.so: cannot open shared object file at -e line 1.")},
  };
  for (const auto& c : cases) EXPECT_EQ(Music::parse(c.output), c.expected) << "output: " << c.output;
}

TEST(MusicParse, TheValueIsTheWholeRestOfTheToken) {
  // "pid" is read from its value "1=2", which is not a number.
  EXPECT_EQ(Music::parse("playing=1 pid=1=2"), failure("playing=1 pid=1=2"));
  // The value here is "1=1", which isn't "1", so nothing is playing. The pid is readable, so this
  // is an answer and not a failure.
  EXPECT_EQ(Music::parse("playing=1=1 pid=4"), answer(false, 4));
}

TEST(MusicParse, TheScriptHasThreeLinesAndLoadsNpPrint) {
  const std::string s = Music::script();
  // Three line ends are counted, so the last line has to end with one as well.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
  EXPECT_NE(s.find("DynaLoader::dl_load_file($ARGV[0], 0)"), std::string::npos);
  EXPECT_NE(s.find("\"np_print\""), std::string::npos);
  EXPECT_NE(s.find("dl_install_xsub(\"main::np\""), std::string::npos);
}

TEST(MusicPlaySeconds, ADecimalNumberElseTen) {
  struct Case {
    const char* text;
    double seconds;
  };
  // The whole text has to be one finite number, with at most one sign: a leading space, a trailing
  // letter, "nan" and "inf" all fall back to 10. Zero and negative numbers are passed through as
  // they are, so a caller can't count on a positive result.
  const Case cases[] = {{"30", 30},  {"0", 0},    {"1.5", 1.5}, {"+2", 2},   {"-1", -1},  {"1e1", 10},
                        {"abc", 10}, {"", 10},    {"5s", 10},   {" 5", 10},  {"nan", 10}, {"inf", 10},
                        {"+-3", 10}, {"0.25", 0.25}, {"2.5", 2.5}, {"3s", 10}};
  // Comparing doubles exactly works because all the expected values, such as 1.5 and 0.25, have
  // exact binary forms.
  for (const auto& c : cases) EXPECT_EQ(Music::playSeconds(c.text), c.seconds) << c.text;
}

}  // namespace
