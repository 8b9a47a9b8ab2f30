/*
 * Pins down how a TapKey is made from a key press, shown and stored. tapKey turns the press's
 * flags into the key's own modifier bits and picks a display text, symbols and label render the
 * result, and toJson with tapKeyFromJson carries it to text and back. The expected values fix both
 * the bit layout and the stored form, so a change to either shows up here.
 */
#include <gtest/gtest.h>

#include "Murmelo/Keys.h"

namespace murmelo {
namespace {

using platform::PressedKey;
namespace flag = platform::keyflag;

TEST(TapKey, DefaultIsControlOptionSpace) {
  const TapKey key;
  EXPECT_EQ(key.code, 49u);
  // 0x1800 is 0x1000 for Control plus 0x800 for Option; the same value appears as 6144 in the JSON
  // test.
  EXPECT_EQ(key.modifiers, 0x1800u);
  EXPECT_EQ(key.key, "Space");
  EXPECT_EQ(symbols(key), (std::vector<std::string>{"\u2303", "\u2325", "Space"}));
  EXPECT_EQ(label(key), "\u2303\u2325Space");
}

// The order is Control, Option, Shift, Command, whatever the bit values: 0x300 holds Command
// (0x100) and Shift (0x200), yet Shift comes first.
TEST(TapKey, SymbolsFollowTheFixedModifierOrder) {
  struct Case {
    unsigned modifiers;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {"K"}},
      {0x100, {"\u2318", "K"}},
      {0x300, {"\u21e7", "\u2318", "K"}},
      {0x1f00, {"\u2303", "\u2325", "\u21e7", "\u2318", "K"}},
      {0x1000 | 0x400 | 0x80, {"\u2303", "K"}},  // bits without a symbol are left out
  };
  for (const auto& c : cases) {
    const TapKey key{40, c.modifiers, "K"};
    EXPECT_EQ(symbols(key), c.expected) << std::hex << c.modifiers;
    std::string joined;
    for (const auto& s : c.expected) joined += s;
    // The label is the symbols joined with no separator, so the two cannot drift apart.
    EXPECT_EQ(label(key), joined);
  }
}

TEST(TapKey, FromAKeyPress) {
  struct Case {
    const char* what;
    PressedKey press;
    TapKey expected;
    std::vector<std::string> symbols;
  } cases[] = {
      {"backtick with Control", {50, flag::control, "`"}, {50, 0x1000, "`"}, {"\u2303", "`"}},
      {"Return with Command and Shift", {36, flag::command | flag::shift, "\r"}, {36, 0x300, "\u21a9"},
       {"\u21e7", "\u2318", "\u21a9"}},
      {"a with Option", {0, flag::option, "a"}, {0, 0x800, "A"}, {"\u2325", "A"}},
      {"Space with Control and Option", {49, flag::control | flag::option, " "}, {49, 0x1800, "Space"},
       {"\u2303", "\u2325", "Space"}},
      {"Tab", {48, 0, "\t"}, {48, 0, "\u21e5"}, {"\u21e5"}},
      {"Backspace", {51, 0, ""}, {51, 0, "\u232b"}, {"\u232b"}},
      {"Escape", {53, 0, ""}, {53, 0, "esc"}, {"esc"}},
      {"F1, no characters", {122, flag::control, ""}, {122, 0x1000, "?"}, {"\u2303", "?"}},
      {"Caps Lock and fn are no modifiers", {8, flag::control | 0x10000 | flag::fn, "c"}, {8, 0x1000, "C"},
       {"\u2303", "C"}},
      {"device bits alone are no modifiers", {8, 0x10 | 0x40, "c"}, {8, 0, "C"}, {"C"}},
      {"umlaut upper-cased", {39, flag::control, "\u00e4"}, {39, 0x1000, "\u00c4"}, {"\u2303", "\u00c4"}},
      {"a key with no code cannot name another", {platform::keycode::none, flag::control, "x"},
       {0xFFFFFFFFu, 0x1000, "X"}, {"\u2303", "X"}},
  };
  for (const auto& c : cases) {
    // The display text comes from the key code where that has a name, so code 36 shows the return
    // arrow and not "\r". Otherwise the characters are upper-cased, and a press with neither shows
    // "?".
    const TapKey key = tapKey(c.press);
    EXPECT_EQ(key, c.expected) << c.what << ": got " << key.code << " " << key.modifiers << " " << key.key;
    EXPECT_EQ(symbols(key), c.symbols) << c.what;
  }
}

TEST(TapKey, KeyNames) {
  EXPECT_EQ(keyName(49), "Space");
  EXPECT_EQ(keyName(36), "\u21a9");
  EXPECT_EQ(keyName(48), "\u21e5");
  EXPECT_EQ(keyName(51), "\u232b");
  EXPECT_EQ(keyName(53), "esc");
  // No name means that tapKey falls back to the characters of the press: code 0 with "a" becomes
  // "A".
  EXPECT_EQ(keyName(0), std::nullopt);
  EXPECT_EQ(keyName(76), std::nullopt);  // keypad Enter keeps its characters
}

TEST(TapKey, JsonRoundTripWithSortedKeys) {
  // The keys come out in alphabetical order, so the same TapKey gives the same text each time.
  EXPECT_EQ(toJson(TapKey{}), R"({"code":49,"key":"Space","modifiers":6144})");
  for (const TapKey& key : {TapKey{}, TapKey{50, 0x1000, "`"}, TapKey{36, 0x300, "\u21a9"}, TapKey{44, 0, "/"}}) {
    EXPECT_EQ(tapKeyFromJson(toJson(key)), key) << toJson(key);
  }
}

TEST(TapKey, JsonDecodingNeedsAllThreeOfTheirTypes) {
  struct Case {
    const char* json;
    std::optional<TapKey> expected;
  } cases[] = {
      {R"({"code":8,"modifiers":4096,"key":"C"})", TapKey{8, 0x1000, "C"}},
      {R"({"key":"C","extra":[1,2],"modifiers":256,"code":8})", TapKey{8, 0x100, "C"}},
      {R"({"code":8,"modifiers":4096})", std::nullopt},
      {R"({"code":8,"key":"C"})", std::nullopt},
      {R"({"modifiers":4096,"key":"C"})", std::nullopt},
      {R"({"code":"8","modifiers":4096,"key":"C"})", std::nullopt},
      {R"({"code":8.5,"modifiers":4096,"key":"C"})", std::nullopt},
      {R"({"code":8,"modifiers":null,"key":"C"})", std::nullopt},
      {R"({"code":8,"modifiers":4096,"key":3})", std::nullopt},
      {R"({"code":-1,"modifiers":4096,"key":"C"})", std::nullopt},
      {R"({"code":4294967296,"modifiers":4096,"key":"C"})", std::nullopt},
      {R"({"code":4294967295,"modifiers":0,"key":"C"})", TapKey{4294967295u, 0, "C"}},
      {R"([8,4096,"C"])", std::nullopt},
      {R"(not json)", std::nullopt},
      {"", std::nullopt},
  };
  // Decoding is all or nothing: a missing member, a wrong type or a fraction gives nullopt, not a
  // default. Codes must fit 32 bits, so 4294967295 passes and 4294967296 does not, while unknown
  // members are ignored.
  for (const auto& c : cases) EXPECT_EQ(tapKeyFromJson(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace murmelo
