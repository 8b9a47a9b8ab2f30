/*
 * Runs scanModes over a table of command lines and compares the kind of mode found, its values and
 * its paused flag.
 */
#include <gtest/gtest.h>

#include "Murmelo/Modes.h"

using murmelo::Mode;
using murmelo::scanModes;

// A flag without enough values is passed over: "--download x --seed" gives download, while
// "--download x --seed demo" gives seed although it comes later. Repeated flags take the first,
// and flags and "paused" must match in case.
TEST(Modes, OrderOfFlagsDecidesNotTheirPlaces) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Mode::Kind> kind;
    std::vector<std::string> values;
    bool paused = false;
  } cases[] = {
      {{"voxaro"}, {}, {}},
      {{"voxaro", "--seed"}, {}, {}},
      {{"voxaro", "--seed", "/tmp/demo"}, Mode::seed, {"/tmp/demo"}},
      {{"voxaro", "--download", "cohere-transcribe-q4", "--seed", "demo"}, Mode::seed, {"demo"}},
      {{"voxaro", "--download", "x", "--seed"}, Mode::download, {"x"}},
      {{"voxaro", "--seed", "a", "--seed", "b"}, Mode::seed, {"a"}},
      {{"voxaro", "--play", "/tmp/log"}, {}, {}},
      {{"voxaro", "--play", "/tmp/log", "abc"}, Mode::play, {"/tmp/log", "abc"}},
      {{"voxaro", "--play", "/tmp/log", "5", "paused"}, Mode::play, {"/tmp/log", "5"}, true},
      {{"voxaro", "--play", "/tmp/log", "5", "Paused"}, Mode::play, {"/tmp/log", "5"}, false},
      {{"voxaro", "--SEED", "x"}, {}, {}},
      {{"--seed", "x"}, {}, {}},  // element 0 is the program path
  };
  for (const auto& c : cases) {
    auto m = scanModes(c.args);
    // ASSERT ends the test on a mismatch, so the optionals below are read only when both hold
    // something.
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << testing::PrintToString(c.args);
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind);
    EXPECT_EQ(m->values, c.values);
    EXPECT_EQ(m->paused, c.paused);
  }
}
