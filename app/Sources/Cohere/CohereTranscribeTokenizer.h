#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Cohere/CohereTranscribeConfig.h"
#include "Speech/SentencePiece.h"

// Text to token ids and back for the Cohere model, its special tokens from
// "tokenizer_config.json", and the decoder prompt.
namespace cohere {

class CohereTranscribeTokenizer {
 public:
  // Reads "tokenizer.model" and "tokenizer_config.json" from the folder; throws on a missing or bad file.
  CohereTranscribeTokenizer(const std::filesystem::path& modelDir, const CohereTranscribeConfig& config);

  std::vector<int> encode(const std::string& text) const;
  std::string decode(const std::vector<int>& tokens) const;
  std::vector<int> buildPromptTokens(const std::string& language, bool usePunctuation, bool useTimestamps, const std::string& context) const;

  static std::string mapLanguageCode(const std::string& language);
  const std::map<std::string, int>& specialTokenToID() const { return specialTokenToID_; }
  const std::set<int>& specialIDs() const { return specialIDs_; }

 private:
  std::unique_ptr<speech::SentencePieceTokenizer> tokenizer_;
  std::map<std::string, int> specialTokenToID_;
  std::set<int> specialIDs_;
};

}  // namespace cohere
