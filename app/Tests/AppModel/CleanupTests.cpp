/*
 * Checks that transcript clean-up turns raw dictated text into finished text, and that `uniqued`
 * drops repeats without changing the order. The clean-up test is one table: a row pairs an input
 * and a vocabulary with the exact expected output, and a single loop runs the rows through
 * `Cleanup::apply`. A row sees the whole pipeline at once, so even a test about replacements also
 * expects the raised first letter and tidied spaces. The rows share no state and can be reordered
 * freely.
 */
#include <gtest/gtest.h>

#include "Murmelo/Cleanup.h"

namespace murmelo {
namespace {

// `name` is only printed when a row fails. A `{}` in the vocabulary column means neither words nor
// replacements, so such a row shows the rules that hold for all users.
struct Case {
  const char* name;
  std::string in;
  Vocabulary vocabulary;
  std::string out;
};

// Fills the first member of the aggregate, the words whose spelling is forced, and leaves the
// replacements empty. Both helpers rely on the member order of `Vocabulary`.
Vocabulary words(std::vector<std::string> w) { return Vocabulary{std::move(w), {}}; }
// The inner braces build a list holding a single from/to pair. Rows that need several pairs spell
// out `Vocabulary` themselves, because the pairs are applied in list order.
Vocabulary replace(std::string from, std::string to) { return Vocabulary{{}, {{std::move(from), std::move(to)}}}; }

TEST(Cleanup, TableOfTranscripts) {
  // Non-ASCII text is written as UTF-8 bytes. A literal is split after an escape when the next
  // letter is a hex digit: without the split, the C of COLE would be read as part of `\x89`.
  const std::vector<Case> cases = {
      {"filler, its comma and the space after it go", "Um, so I think, uh, we should go.", {}, "So I think, we should go."},
      {"full stop after a filler goes with it", "I said hmm.", {}, "I said"},
      {"fillers only as whole words", "umbrella", {}, "Umbrella"},
      {"filler inside a word stays", "the summer", {}, "The summer"},
      {"fillers in any letter case", "UM UHM well ERM ok", {}, "Well ok"},
      {"fillers only give the empty text", "Um, uh.", {}, ""},
      {"empty text", "", {}, ""},
      {"replacement as whole words, case-insensitive", "I like Open AI.", replace("open ai", "OpenAI"), "I like OpenAI."},
      {"replacement needs word edges", "reopen air", replace("open ai", "OpenAI"), "Reopen air"},
      {"dollar and digit in the replacement are literal", "pay the price", replace("price", "$1 or \\1"),
       "Pay the $1 or \\1"},
      {"pattern characters in `from` are literal", "a (b) c and a b c", replace("(b)", "B"), "A B c and a b c"},
      {"dot in `from` is not a wildcard", "v1x2 and v1.2", replace("v1.2", "version"), "V1x2 and version"},
      {"later replacements see earlier ones", "cat", Vocabulary{{}, {{"cat", "dog"}, {"dog", "bird"}}}, "Bird"},
      {"empty replacement is skipped", "hello", Vocabulary{{}, {{"", "x"}}}, "Hello"},
      {"words force their own letter case", "the iphone and IPHONE", words({"iPhone"}), "The iPhone and iPhone"},
      {"a text starting with a word keeps its lower case", "ios update", words({"iOS"}), "iOS update"},
      {"prefix test is not whole-word", "example", words({"e"}), "example"},
      {"an empty word keeps every lower-case start", "hello there", words({""}), "hello there"},
      {"space before punctuation", "Hello , world !", {}, "Hello, world!"},
      {"runs of blanks and tabs become one space", "one  \t two", {}, "One two"},
      {"a newline between words stays", "one\ntwo", {}, "One\ntwo"},
      {"a newline before a comma goes", "one\n, two", {}, "One, two"},
      {"leading and trailing blanks and newlines trimmed", " \n hello \n", {}, "Hello"},
      {"full upper-case mapping", "\xC3\x9Fig", {}, "SSig"},
      {"digit start unchanged", "3 apples", {}, "3 apples"},
      {"punctuation start unchanged", "\xC2\xBFqu\xC3\xA9?", {}, "\xC2\xBFqu\xC3\xA9?"},
      {"first character with a combining mark", "e\xCC\x81t\xC3\xA9", {}, "E\xCC\x81t\xC3\xA9"},
      {"non-ASCII word edges", "caf\xC3\xA9 ok", replace("caf", "X"), "Caf\xC3\xA9 ok"},
      {"replacement ignores non-ASCII letter case", "at the \xC3\x89" "COLE now", replace("\xC3\xA9" "cole", "school"), "At the school now"},
      {"spelling ignores non-ASCII letter case", "\xC3\x89" "cole and \xC3\xA9" "COLE", words({"\xC3\xA9" "cole"}), "\xC3\xA9" "cole and \xC3\xA9" "cole"},
      {"sharp s matches its full case folding", "die STRASSE", replace("stra\xC3\x9F" "e", "road"), "Die road"},
      {"a replacement matching only an earlier one's text", "go by car", Vocabulary{{"Vehicle"}, {{"car", "vehicle"}, {"by vehicle", "driving"}}},
       "Go driving"},
      {"many entries, few in the text", "send it to kai", Vocabulary{{"Kai", "Lena", "Ole"}, {{"x1", "y"}, {"x2", "y"}, {"send it", "mail it"}}},
       "Mail it to Kai"},
      {"invalid UTF-8 is replaced", std::string("ok \xFF"), {}, "Ok \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cleanup::apply(c.in, c.vocabulary), c.out) << c.name;
}

// The comparison is exact, so "photolab" survives beside "PhotoLab" while the second "PhotoLab"
// goes.
TEST(Cleanup, UniquedKeepsFirstOccurrences) {
  EXPECT_EQ(uniqued(std::vector<std::string>{"PhotoLab", "iOS26", "PhotoLab", "photolab"}),
            (std::vector<std::string>{"PhotoLab", "iOS26", "photolab"}));
  std::function<int(const int&)> byTens = [](const int& v) { return v / 10; };
  // The keys are 1, 1, 2, 1, 2, 3, so 11, 23 and 31 are the first of their tens. The elements are
  // returned, not their keys.
  EXPECT_EQ(uniqued(std::vector<int>{11, 15, 23, 12, 27, 31}, byTens), (std::vector<int>{11, 23, 31}));
  EXPECT_TRUE(uniqued(std::vector<int>{}).empty());
}

}  // namespace
}  // namespace murmelo
