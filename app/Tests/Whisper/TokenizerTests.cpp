// The byte-level vocabulary and where it is found in the hub cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Support/Whisper/TinyWhisper.h"
#include "Whisper/WhisperTokenizer.h"

namespace tw = testing_support::whisper;
using whisper::WhisperTokenizer;

TEST(WhisperTokenizer, DecodesBytesSplitOverTokens) {
  const auto t = WhisperTokenizer::fromJson(tw::vocabularyJson());
  auto ids = [&](std::initializer_list<const char*> tokens) {
    std::vector<int> out;
    for (const char* s : tokens) {
      auto id = t.special(s);
      if (!id) id = t.ordinary(s);
      EXPECT_TRUE(id) << s;
      out.push_back(id.value_or(-1));
    }
    return out;
  };
  struct Case {
    std::vector<int> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      // "é" is C3 A9: its two bytes come in two tokens.
      {ids({" caf", "\xC3", "\xA9"}), " caf\xC3\xA9"},
      {ids({" na", "\xC3\xAF", "ve"}), " na\xC3\xAFve"},
      // Special tokens and unknown ids say nothing.
      {ids({"<|startoftranscript|>", " hello", "<|endoftext|>"}), " hello"},
      {{-1, 9999, *t.ordinary(" world")}, " world"},
      // A character cut off at the end, or a lone continuation byte, is one replacement character.
      {ids({" caf", "\xC3"}), " caf\xEF\xBF\xBD"},
      {ids({"\xA9", "s"}), "\xEF\xBF\xBDs"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids), c.text);
  EXPECT_EQ(t.blank(), t.ordinary(" "));
  EXPECT_EQ(*t.special("<|endoftext|>"), 40);
  EXPECT_FALSE(t.special(" hello"));
  EXPECT_FALSE(t.ordinary("<|endoftext|>"));
}

TEST(WhisperTokenizer, NonSpeechTokensComeFromTheVocabulary) {
  const auto t = WhisperTokenizer::fromJson(tw::vocabularyJson());
  auto id = [&](const char* bytes) {
    auto i = t.ordinary(bytes);
    EXPECT_TRUE(i) << bytes;
    return i.value_or(-1);
  };
  // A listed symbol, it after a space, " -" and " '"; music signs by their
  // longest head, with and without a space before them: the whole of
  // "\u266a" and " \u266a", and E2 99 and " " E2 99 for the other six.
  std::vector<int> want = {id("("), id(" ("), id(" -"), id(" '"), id("--"), id(" >>"), id("\u266a"), id("\u266a\u266a"),
                           id("\u300c"), id("\xE2\x99"), id(" \u266a"), id(" \xE2\x99")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(t.nonSpeech(), want);
  // The numpy reference's list, from the same rule over the same vocabulary.
  const tensor::TensorMap expected = tw::expected();
  const tensor::Tensor& reference = expected.at("non_speech");
  EXPECT_EQ(t.nonSpeech(), std::vector<int>(reference.data<int32_t>(), reference.data<int32_t>() + reference.size()));
  // Near misses stay: "-" without the space, the signs' lone first byte, pairs not on the list.
  for (const char* kept : {"-", "\xE2", "+(", " !", "!", " ", " hello"}) {
    const auto all = t.nonSpeech();
    EXPECT_EQ(std::count(all.begin(), all.end(), id(kept)), 0) << kept;
  }
  // A vocabulary without any of them suppresses nothing.
  EXPECT_TRUE(WhisperTokenizer::fromJson(R"({"model": {"vocab": {"a": 0, "\u0120a": 1}}})").nonSpeech().empty());
}

TEST(WhisperTokenizer, BadDocumentsAreNamed) {
  struct Case {
    std::string json, message;
  };
  const std::vector<Case> cases = {
      {"[]", "not a JSON object"},
      {"{\"model\": {}}", "model.vocab"},
      {"{\"model\": {\"vocab\": {\"a\": \"x\"}}}", "no integer id"},
      {"{\"model\": {\"vocab\": {\"a\": -3}}}", "outside"},
      {"{\"model\": {\"vocab\": {\"a\": 99999999}}}", "outside"},
      {"{\"model\": {\"vocab\": {\"\xE2\x82\xAC\": 0}}}", "byte-level alphabet"},
      {"{\"model\": {\"vocab\": {}}, \"added_tokens\": [{\"id\": 1}]}", "no id or content"},
  };
  for (const auto& c : cases) {
    try {
      WhisperTokenizer::fromJson(c.json);
      ADD_FAILURE() << c.json << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << ": " << e.what();
    }
  }
}

namespace {

// Sets (or, with nullptr, removes) environment variables for one test.
class Environment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(WhisperTokenizer, HubCacheFollowsTheHubsVariables) {
  struct Case {
    const char *hubCache, *hfHome, *xdg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/c/hub", "/h", "/x", "/c/hub"},
      {nullptr, "/h", "/x", "/h/hub"},
      {nullptr, nullptr, "/x", "/x/huggingface/hub"},
      {nullptr, nullptr, nullptr, "/home/me/.cache/huggingface/hub"},
      {"", "", nullptr, "/home/me/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("HOME", "/home/me");
    env.set("HF_HUB_CACHE", c.hubCache);
    env.set("HF_HOME", c.hfHome);
    env.set("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(whisper::defaultHubCache(), c.want);
  }
  whisper::VocabularySource s = tw::tinyVocabulary("/cache");
  EXPECT_EQ(whisper::cachedFile(s),
            "/cache/models--openai--whisper-large-v3-turbo/snapshots/41f01f3fe87f28c78e2fbf8b568835947dd65ed9/tokenizer.json");
}

TEST(WhisperTokenizer, MissingVocabularyWithoutAFetchFails) {
  whisper::VocabularySource s = tw::tinyVocabulary("/nonexistent/hub");
  try {
    whisper::loadVocabulary(s);
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tokenizer.json is missing"), std::string::npos) << e.what();
  }
}
