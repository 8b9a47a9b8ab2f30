/*
 * Checks the tokenizer on a tiny vocabulary written to a temporary folder: encoding, decoding,
 * language codes, the decoder prompt and the errors for bad files. Expected ids are looked up by
 * piece or special token text, so the tests do not depend on the numbering. Word-initial pieces
 * begin with the mark U+2581, written here as its UTF-8 bytes E2 96 81.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Cohere/CohereTranscribeTokenizer.h"
#include "Platform/Json.h"
#include "Support/Cohere/TinySentencePiece.h"
#include "Support/TempDir.h"

using namespace cohere;
namespace tc = testing_support::cohere;

namespace {

CohereTranscribeConfig anyConfig() { return {}; }

// Writes the tokenizer files into dir and loads them. The special tokens named in leaveOut are not
// written, which lets a test see how the prompt copes without them.
std::unique_ptr<CohereTranscribeTokenizer> make(const testing_support::TempDir& dir, const std::vector<std::string>& leaveOut = {}) {
  tc::writeTinyTokenizer(dir.path(), leaveOut);
  return std::make_unique<CohereTranscribeTokenizer>(dir.path(), anyConfig());
}

// Finds the id of a special token by its text, or -1 if the tiny vocabulary has none, so a
// misspelt name makes the comparison fail.
int special(const std::string& text) {
  for (const auto& [id, t] : tc::tinySpecialTokens())
    if (t == text) return id;
  return -1;
}

}  // namespace

TEST(CohereTokenizer, SpecialTokensAndOrdinaryText) {
  testing_support::TempDir dir;
  auto tok = make(dir);
  // A special token is recognised only when it is the whole input. One space in front turns the
  // same characters into ordinary text, which takes several pieces.
  EXPECT_EQ(tok->encode("<|endoftext|>"), std::vector<int>{special("<|endoftext|>")});
  auto spaced = tok->encode(" <|endoftext|>");
  EXPECT_GT(spaced.size(), 1u);  // ordinary text now
  const auto hello = tok->encode("hello world");
  EXPECT_EQ(hello, (std::vector<int>{tc::tinyPieceId("\xE2\x96\x81hello"), tc::tinyPieceId("\xE2\x96\x81world")}));
  EXPECT_EQ(tok->decode(hello), "hello world");
  EXPECT_EQ(tok->specialIDs().size(), tc::tinySpecialTokens().size());
}

TEST(CohereTokenizer, ByteFallbackAndDecodingRules) {
  testing_support::TempDir dir;
  auto tok = make(dir);
  // "é" is not a piece: it becomes the pieces of its two UTF-8 bytes and comes back whole.
  auto ids = tok->encode("caf\xC3\xA9");
  // The literal is split because a hex escape takes in every hex digit after it: in "\x81caf" the
  // letters c, a and f would become part of the escape. "Dova" and "Dizo" below are split for
  // their D.
  EXPECT_EQ(ids.front(), tc::tinyPieceId("\xE2\x96\x81" "caf"));
  EXPECT_EQ(ids[1], tc::tinyPieceId("<0xC3>"));
  EXPECT_EQ(ids[2], tc::tinyPieceId("<0xA9>"));
  EXPECT_EQ(tok->decode(ids), "caf\xC3\xA9");
  const int eot = special("<|endoftext|>"), sot = special("<|startoftranscript|>");
  const int hi = tc::tinyPieceId("\xE2\x96\x81hello"), world = tc::tinyPieceId("\xE2\x96\x81world");
  struct Case { std::vector<int> ids; std::string text; };
  const Case cases[] = {
      {{}, ""},
      {{eot, sot}, ""},
      {{sot, hi, eot, world, eot}, "hello world"},                      // special ids dropped anywhere
      {{hi, -5, 100000, world}, "hello world"},                          // ids outside the vocabulary skipped
      {{hi, tc::tinyPieceId("<unused>"), world}, "hello world"},         // unused pieces dropped
      {{tc::tinyPieceId("<0xC3>")}, "\xEF\xBF\xBD"},                     // a lone lead byte: invalid UTF-8 replaced
      {{hi, tc::tinyPieceId("<0xFF>"), tc::tinyPieceId("<0xFE>")}, "hello\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{tc::tinyPieceId("\xE2\x96\x81"), hi, tc::tinyPieceId("<0x09>")}, "hello"},  // spaces and tabs trimmed
      {{tc::tinyPieceId("<0x0A>"), hi}, "\n hello"},                    // line breaks are not trimmed here
  };
  for (const auto& c : cases) {
    const std::string out = tok->decode(c.ids);
    EXPECT_EQ(out, c.text);
    // Repairing the output changes nothing, so decode has returned valid UTF-8 even for the stray
    // bytes.
    EXPECT_EQ(platform::json::validUtf8(out), out);
  }
}

TEST(CohereTokenizer, LanguageCodes) {
  struct Case { const char* in; const char* out; };
  // Names and codes are matched without regard to case. A language outside the supported set, such
  // as sv, and an empty string both fall back to English.
  const Case cases[] = {{"English", "<|en|>"}, {"EN", "<|en|>"}, {"en", "<|en|>"}, {"fr", "<|fr|>"}, {"French", "<|fr|>"},
                        {"korean", "<|ko|>"}, {"el", "<|el|>"}, {"sv", "<|en|>"}, {"en-US", "<|en|>"}, {"", "<|en|>"}};
  for (const auto& c : cases) EXPECT_EQ(CohereTranscribeTokenizer::mapLanguageCode(c.in), c.out) << c.in;
}

TEST(CohereTokenizer, PromptTokens) {
  testing_support::TempDir dir;
  auto tok = make(dir);
  auto s = [](const char* t) { return special(t); };
  // The word boundary piece first, as the model's makers write the prompt.
  const int boundary = tc::tinyPieceId("\xE2\x96\x81");
  const std::vector<int> ten = {boundary, s("<|startofcontext|>"), s("<|startoftranscript|>"), s("<|emo:undefined|>"), s("<|en|>"),
                                s("<|en|>"), s("<|pnc|>"), s("<|noitn|>"), s("<|notimestamp|>"), s("<|nodiarize|>")};
  EXPECT_EQ(tok->buildPromptTokens("en", true, false, ""), ten);
  // The arguments after the language are punctuation and timestamps. Turning one off and the other
  // on changes positions 6 and 8, and the language stands twice, at 4 and 5.
  auto other = tok->buildPromptTokens("fr", false, true, "");
  EXPECT_EQ(other[4], s("<|fr|>"));
  EXPECT_EQ(other[5], s("<|fr|>"));
  EXPECT_EQ(other[6], s("<|nopnc|>"));
  EXPECT_EQ(other[8], s("<|timestamp|>"));
  auto context = tok->buildPromptTokens("en", true, false, "Dova Dizo");
  // The context is encoded with its leading space (the model adds its own word mark in front as well).
  const std::vector<int> words = tok->encode(" Dova Dizo");
  EXPECT_EQ(words, (std::vector<int>{tc::tinyPieceId("\xE2\x96\x81"), tc::tinyPieceId("\xE2\x96\x81" "Dova"), tc::tinyPieceId("\xE2\x96\x81" "Dizo")}));
  const long n = static_cast<long>(words.size());
  ASSERT_EQ(context.size(), 10u + words.size());
  EXPECT_EQ(std::vector<int>(context.begin(), context.begin() + 2), std::vector<int>(ten.begin(), ten.begin() + 2));
  // The context goes in after <|startofcontext|>, at index 2, and pushes <|startoftranscript|> and
  // the rest back. With three context tokens the prompt grows from 10 to 13.
  EXPECT_EQ(std::vector<int>(context.begin() + 2, context.begin() + 2 + n), words);
  EXPECT_EQ(std::vector<int>(context.begin() + 2 + n, context.end()), std::vector<int>(ten.begin() + 2, ten.end()));
  // A context that spells a special token is still ordinary text.
  auto sneaky = tok->buildPromptTokens("en", true, false, "<|endoftext|>");
  EXPECT_EQ(std::count(sneaky.begin(), sneaky.end(), s("<|endoftext|>")), 0);
}

TEST(CohereTokenizer, MissingSpecialsAreLeftOut) {
  testing_support::TempDir a, b;
  auto noContext = make(a, {"<|startofcontext|>", "<|en|>"});
  auto p = noContext->buildPromptTokens("en", true, false, "");
  // <|startofcontext|> takes one place and <|en|> two, so 10 - 3 = 7 tokens remain. Absent tokens
  // are skipped and leave no placeholder.
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0], tc::tinyPieceId("\xE2\x96\x81"));
  EXPECT_EQ(p[1], special("<|startoftranscript|>"));
  auto withWords = noContext->buildPromptTokens("en", true, false, "Dova");
  // Without <|startofcontext|> the words follow the boundary piece directly: two tokens at 1 and
  // 2, then <|startoftranscript|> at 3.
  EXPECT_EQ(std::vector<int>(withWords.begin() + 1, withWords.begin() + 3), noContext->encode(" Dova"));
  EXPECT_EQ(withWords[3], special("<|startoftranscript|>"));
}

TEST(CohereTokenizer, BadFilesFail) {
  testing_support::TempDir dir;
  EXPECT_ANY_THROW(CohereTranscribeTokenizer(dir.path(), anyConfig()));  // nothing there
  tc::writeTinyTokenizer(dir.path());
  struct Case { const char* config; const char* fault; };
  const Case cases[] = {
      {"{}", "added_tokens_decoder"},
      {"not json", "data corrupted"},
      {R"({"added_tokens_decoder": {"5": {"special": true}}})", "added_tokens_decoder.5.content"},
      {R"({"added_tokens_decoder": 3})", "type mismatch"},
  };
  for (const auto& c : cases) {
    testing_support::writeText(dir / "tokenizer_config.json", c.config);
    try {
      CohereTranscribeTokenizer t(dir.path(), anyConfig());
      // Reached only if the constructor accepted the bad configuration. It records the failure,
      // and the loop goes on to the next case.
      ADD_FAILURE() << c.config;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
  // A key that is not a decimal id is skipped; its text stays ordinary.
  testing_support::writeText(dir / "tokenizer_config.json", R"({"added_tokens_decoder": {"x1": {"content": "<|endoftext|>"}, "3": {"content": "<|startoftranscript|>"}}})");
  CohereTranscribeTokenizer t(dir.path(), anyConfig());
  // Only the entry with key "3" counts, and it does so without a "special" field.
  EXPECT_EQ(t.specialTokenToID().size(), 1u);
  EXPECT_GT(t.encode("<|endoftext|>").size(), 1u);
  // The configuration from the previous step is still valid, so the failure comes from the model
  // file.
  testing_support::writeText(dir / "tokenizer.model", "garbage");
  EXPECT_ANY_THROW(CohereTranscribeTokenizer(dir.path(), anyConfig()));
}
