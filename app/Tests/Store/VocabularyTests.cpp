/*
 * Pins how a Vocabulary travels to disk and back: the exact JSON bytes, what decoding rejects, and
 * what save does with a file already in the way. Loading reports trouble only as an empty
 * vocabulary, so these tests check that saving afterwards does not destroy what was there. Save
 * returns an empty string on success and a reason on refusal. Each test that touches the disk
 * works in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Murmelo/Store.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

// Compares whole files byte for byte, so spacing counts: a space before each colon, a blank line
// inside an empty array, no newline at the end. Slashes are escaped, while non-ASCII letters stay
// as plain UTF-8.
TEST(Vocabulary, FileBytes) {
  struct Case {
    Vocabulary vocabulary;
    std::string bytes;
  } cases[] = {
      {{}, "{\n  \"replacements\" : [\n\n  ],\n  \"words\" : [\n\n  ]\n}"},
      {{{"Cohere", "AC/DC"}, {{"new line", "\n"}}},
       "{\n  \"replacements\" : [\n    {\n      \"from\" : \"new line\",\n      \"to\" : \"\\n\"\n    }\n  ],\n"
       "  \"words\" : [\n    \"Cohere\",\n    \"AC\\/DC\"\n  ]\n}"},
      {{{"Zo\u00eb"}, {}}, "{\n  \"replacements\" : [\n\n  ],\n  \"words\" : [\n    \"Zo\u00eb\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.vocabulary.encoded(), c.bytes);
    EXPECT_EQ(Vocabulary::decode(c.bytes), c.vocabulary);
  }
}

TEST(Vocabulary, SaveAndLoadRoundTripInANewHome) {
  TempDir tmp;
  auto file = tmp / "not/yet/there/vocabulary.json";
  Vocabulary v{{"Tailscale", "a/b"}, {{"smiley", ":)"}}};
  // None of the three parent folders exists yet, so save has to create them.
  v.save(file);
  EXPECT_EQ(Vocabulary::load(file), v);
  v.words.push_back("Voxaro");
  v.save(file);
  const std::string text = readText(file);
  EXPECT_LT(text.find("replacements"), text.find("words"));
  EXPECT_EQ(Vocabulary::load(file).words.back(), "Voxaro");
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both keys are required and one wrongly typed entry rejects the whole text; nothing is salvaged
// from the good parts.
TEST(Vocabulary, WhatDoesNotDecodeReadsAsEmpty) {
  const char* bad[] = {
      "",
      "[]",
      "{\"words\": [\"a\"]}",
      "{\"replacements\": []}",
      "{\"words\": [1], \"replacements\": []}",
      "{\"words\": [], \"replacements\": [{\"from\": \"a\"}]}",
      "{\"words\": [], \"replacements\": [{\"from\": \"a\", \"to\": 2}]}",
      "{\"words\": \"a\", \"replacements\": []}",
  };
  for (const char* text : bad) EXPECT_FALSE(Vocabulary::decode(text)) << text;
  TempDir tmp;
  EXPECT_EQ(Vocabulary::load(tmp / "missing.json"), Vocabulary{});
  writeText(tmp / "v.json", "{\"words\": [\"a\"], \"replacements\": [], \"extra\": 1}");
  EXPECT_EQ(Vocabulary::load(tmp / "v.json").words, std::vector<std::string>{"a"}) << "extra keys are fine";
}

TEST(Vocabulary, AnUnreadableFileIsMovedAsideBeforeTheFirstSave) {
  TempDir tmp;
  auto file = tmp / "vocabulary.json";
  const std::string mine = "{\"words\": [\"half-typed\", }";
  writeText(file, mine);
  EXPECT_EQ(Vocabulary::load(file), Vocabulary{});
  Vocabulary v{{"fresh"}, {}};
  // Load left the broken file where it was. It is save that finds the content undecodable and
  // moves it aside before writing.
  v.save(file);
  EXPECT_EQ(readText(tmp / "vocabulary.json.unreadable"), mine) << "what the user wrote is kept";
  EXPECT_EQ(Vocabulary::load(file), v);
  // Later saves replace the good file and leave the kept one alone.
  v.words.push_back("again");
  v.save(file);
  EXPECT_EQ(readText(tmp / "vocabulary.json.unreadable"), mine);
  EXPECT_FALSE(fs::exists(tmp / "vocabulary.json.unreadable-2"));
  // A second broken file does not overwrite the first one kept.
  writeText(file, "garbage");
  // The first kept name is taken, so this one gets the suffix -2.
  v.save(file);
  EXPECT_EQ(readText(tmp / "vocabulary.json.unreadable"), mine);
  EXPECT_EQ(readText(tmp / "vocabulary.json.unreadable-2"), "garbage");
}

TEST(Vocabulary, SaveIntoAnImpossiblePlaceIsSwallowed) {
  TempDir tmp;
  writeText(tmp / "file", "x");
  Vocabulary v{{"a"}, {}};
  // The parent in this path is a regular file, so no folder can be made there.
  v.save(tmp / "file/vocabulary.json");  // must not throw
  EXPECT_EQ(readText(tmp / "file"), "x");
}

TEST(Vocabulary, SaveRefusesWhatLoadCouldNotReadBack) {
  TempDir tmp;
  const auto file = tmp / "vocabulary.json";
  const Vocabulary kept{{"Voxaro"}, {}};
  // The later checks compare against this file, so the test stops here if it was not written.
  ASSERT_EQ(kept.save(file), "");
  const std::string before = readText(file);
  Vocabulary many;
  // The words alone fill the limit and the one replacement goes past it, so both lists count
  // together.
  many.words.assign(Vocabulary::kMaxEntries, "w");
  many.replacements = {{"a", "b"}};
  Vocabulary large;
  // Only 17 entries, but 17 MiB of text, so this one is refused for its size and not for its
  // count.
  large.words.assign(17, std::string(1 << 20, 'x'));
  for (const Vocabulary* v : {&many, &large}) {
    EXPECT_NE(v->unsavable(), "");
    EXPECT_NE(v->save(file), "") << "refused with its reason";
    EXPECT_EQ(readText(file), before) << "the file the user had stays";
  }
  // Just inside both bounds: saved, and read back whole.
  many.words.pop_back();
  EXPECT_EQ(many.unsavable(), "");
  ASSERT_EQ(many.save(file), "");
  EXPECT_EQ(Vocabulary::load(file), many);
}

// A FIFO where the vocabulary belongs reads as no vocabulary at once (a
// blocking open would wait for a writer for good), and a save keeps it aside.
TEST(Vocabulary, AFifoInItsPlaceIsReadAsNoneAndKeptAsideOnSave) {
  testing_support::TempDir tmp;
  const auto file = tmp / "vocabulary.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(murmelo::Vocabulary::load(file), murmelo::Vocabulary{});
  const murmelo::Vocabulary v{{"Voxaro"}, {}};
  EXPECT_EQ(v.save(file), "");
  EXPECT_EQ(murmelo::Vocabulary::load(file), v);
  // Still a FIFO under the new name, so the node itself was moved and not read and copied.
  EXPECT_TRUE(std::filesystem::is_fifo(tmp / "vocabulary.json.unreadable"));
}
