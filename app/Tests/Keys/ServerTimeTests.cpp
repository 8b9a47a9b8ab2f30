/*
 * Checks the X11 key helpers. One test feeds a single ServerTime a run of 32-bit millisecond
 * stamps and expects 64-bit times back; the others look up keysyms by name and compare their
 * virtual key codes, modifier bits and text.
 */
#include <gtest/gtest.h>

#include "Platform/X11Connection.h"

namespace platform::x11 {
namespace {

TEST(ServerTime, WidensAcrossTheWrapAndKeepsLateEventsInTheirLap) {
  ServerTime time;
  constexpr uint64_t lap = uint64_t{1} << 32;
  struct Step {
    uint32_t ms;
    uint64_t expected;
  } steps[] = {
      {4'294'967'000u, 4'294'967'000u},
      {4'294'967'290u, 4'294'967'290u},
      {4'294'967'280u, 4'294'967'280u},  // a little older: same lap
      {5u, lap + 5},                     // wrapped
      {4'294'967'295u, 4'294'967'295u},  // late from before the wrap
      {10u, lap + 10},
      {2'000'000'000u, lap + 2'000'000'000u},
      {4'000'000'000u, lap + 4'000'000'000u},
      {100u, 2 * lap + 100},
  };
  // One ServerTime takes every step, so the order counts. The step at 2,000,000,000 keeps both
  // jumps under half a lap (2,147,483,648); straight after 10, 4,000,000,000 would lie nearer to
  // the lap before.
  for (const auto& s : steps) EXPECT_EQ(time.widen(s.ms), s.expected) << s.ms;
}

TEST(KeyTable, VirtualKeysOfKeysymsAndBack) {
  struct Case {
    const char* keysym;
    int64_t code;
  } cases[] = {
      {"a", 0}, {"A", 0}, {"v", 9}, {"c", 8}, {"space", 49}, {"Return", 36}, {"Escape", 53}, {"grave", 50},
      {"Super_R", 54}, {"Super_L", 55}, {"Alt_R", 61}, {"ISO_Level3_Shift", 61}, {"Alt_L", 58},
      {"Control_R", 63}, {"Control_L", 59}, {"Shift_L", 56}, {"Shift_R", 60}, {"F1", 122}, {"KP_Insert", 82},
  };
  for (const auto& c : cases) {
    const unsigned long sym = XStringToKeysym(c.keysym);
    // XStringToKeysym gives 0 for a name it does not know, so a misspelt name stops here instead
    // of looking like a missing mapping.
    ASSERT_NE(sym, 0ul) << c.keysym;
    EXPECT_EQ(virtualKey(sym), c.code) << c.keysym;
  }
  EXPECT_EQ(virtualKey(XStringToKeysym("XF86Mail")), std::nullopt);
  EXPECT_EQ(keysymOf(9), XStringToKeysym("v"));
  EXPECT_EQ(keysymOf(54), XStringToKeysym("Super_R"));
  EXPECT_EQ(keysymOf(62), 0ul);  // right Control is fn here
  EXPECT_EQ(modifierBits(54), 0x100010u);
  EXPECT_EQ(modifierBits(61), 0x80040u);
  EXPECT_EQ(modifierBits(63), 0x800000u);
  EXPECT_TRUE(isModifierKey(57));
  EXPECT_FALSE(isModifierKey(53));
}

TEST(KeyTable, KeysymTexts) {
  EXPECT_EQ(keysymText(XStringToKeysym("a")), "a");
  EXPECT_EQ(keysymText(XStringToKeysym("adiaeresis")), "\u00e4");
  // Keysyms above 0x01000000 carry a code point: 0x010020ac less that offset is U+20AC.
  EXPECT_EQ(keysymText(0x010020ac), "\u20ac");
  EXPECT_EQ(keysymText(XStringToKeysym("F1")), "");
  EXPECT_EQ(keysymText(0x0100d800), "");  // a lone surrogate is no text
}

}  // namespace
}  // namespace platform::x11
