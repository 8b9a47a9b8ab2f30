/*
 * Turns text into token ids and back for the Cohere model, and builds the prompt of control tokens
 * that precedes a transcript. Construction loads the piece model and then the added-token table of
 * the JSON config, throwing if that table is missing or malformed. The resulting text-to-id map
 * serves encoding and the prompt, while the set of its ids serves decoding. The language mapping
 * feeds the prompt, which takes each control token's id from the map.
 */
#include "Cohere/CohereTranscribeTokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "Platform/Files.h"

namespace cohere {

CohereTranscribeTokenizer::CohereTranscribeTokenizer(const std::filesystem::path& modelDir, const CohereTranscribeConfig&) {
  tokenizer_ = speech::SentencePieceTokenizer::fromFile(modelDir / "tokenizer.model");
  const auto file = modelDir / "tokenizer_config.json";
  auto text = platform::readFile(file, 16u << 20);
  if (!text) throw std::runtime_error("Cannot read " + file.string());
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // check turns into an error naming the file.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw std::runtime_error(file.string() + ": data corrupted: not a JSON object");
  auto added = doc.find("added_tokens_decoder");
  if (added == doc.end() || added->is_null()) throw std::runtime_error(file.string() + ": key not found: \"added_tokens_decoder\"");
  if (!added->is_object()) throw std::runtime_error(file.string() + ": type mismatch for key \"added_tokens_decoder\": expected an object");
  // Entries come in the text order of their keys; when two carry the same
  // content, the later one's id wins.
  for (auto it = added->begin(); it != added->end(); ++it) {
    const auto& entry = it.value();
    if (!entry.is_object()) throw std::runtime_error(file.string() + ": type mismatch for key \"added_tokens_decoder." + it.key() + "\": expected an object");
    auto content = entry.find("content");
    if (content == entry.end() || content->is_null())
      throw std::runtime_error(file.string() + ": key not found: \"added_tokens_decoder." + it.key() + ".content\"");
    if (!content->is_string())
      throw std::runtime_error(file.string() + ": type mismatch for key \"added_tokens_decoder." + it.key() + ".content\": expected a text");
    const std::string& key = it.key();
    int id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key must be a number that fits an int: "12" passes, while "12a" stops early and is
    // skipped.
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) continue;  // not a decimal id: ordinary text
    specialTokenToID_[content->get<std::string>()] = id;
  }
  // Filled only once the map is final, so an id that lost its text to a later duplicate is not
  // special unless another text holds it. With the same content under "10" and "9", "10" sorts
  // first and 9 is kept.
  for (const auto& [text, id] : specialTokenToID_) specialIDs_.insert(id);
}

// Only a text that equals a special token as a whole gets its id; one embedded in longer text goes
// to the piece tokenizer with the rest.
std::vector<int> CohereTranscribeTokenizer::encode(const std::string& text) const {
  auto it = specialTokenToID_.find(text);
  if (it != specialTokenToID_.end()) return {it->second};
  return tokenizer_->encode(text);
}

std::string CohereTranscribeTokenizer::decode(const std::vector<int>& tokens) const {
  std::vector<int> kept;
  kept.reserve(tokens.size());
  for (int id : tokens)
    if (!specialIDs_.count(id)) kept.push_back(id);
  return tokenizer_->decode(kept);
}

std::string CohereTranscribeTokenizer::mapLanguageCode(const std::string& language) {
  std::string lower = language;
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
  // non-ASCII text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> languages[] = {
      {"english", "en"}, {"french", "fr"},  {"german", "de"},   {"spanish", "es"},    {"italian", "it"},
      {"portuguese", "pt"}, {"dutch", "nl"}, {"polish", "pl"},  {"greek", "el"},      {"arabic", "ar"},
      {"japanese", "ja"}, {"chinese", "zh"}, {"vietnamese", "vi"}, {"korean", "ko"}};
  // Matches a full name or a code, so "German" and "DE" both give "<|de|>", but "de-DE" matches
  // neither and falls back to English.
  for (const auto& [name, code] : languages)
    if (lower == name || lower == code) return std::string("<|") + code + "|>";
  return "<|en|>";
}

std::vector<int> CohereTranscribeTokenizer::buildPromptTokens(const std::string& language, bool usePunctuation, bool useTimestamps,
                                                              const std::string& context) const {
  std::vector<int> out;
  // A token absent from the map is skipped without an error, leaving the prompt shorter.
  auto push = [&](const std::string& text) {
    auto it = specialTokenToID_.find(text);
    if (it != specialTokenToID_.end()) out.push_back(it->second);
  };
  // The model was trained with a word boundary piece before the prompt, as
  // its makers' processor writes it.
  if (const int boundary = tokenizer_->pieceToId("\xE2\x96\x81"); boundary >= 0) out.push_back(boundary);
  push("<|startofcontext|>");
  if (!context.empty()) {
    auto ids = tokenizer_->encode(" " + context);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  const std::string lang = mapLanguageCode(language);
  push("<|startoftranscript|>");
  push("<|emo:undefined|>");
  push(lang);
  push(lang);
  push(usePunctuation ? "<|pnc|>" : "<|nopnc|>");
  push("<|noitn|>");
  push(useTimestamps ? "<|timestamp|>" : "<|notimestamp|>");
  push("<|nodiarize|>");
  return out;
}

}  // namespace cohere
