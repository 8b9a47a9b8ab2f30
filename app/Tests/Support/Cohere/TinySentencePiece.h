#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A SentencePiece unigram model built by hand for the tests (the protobuf is
// written field by field), with byte fallback, the Cohere special tokens as
// control pieces, and a few words.
namespace testing_support::cohere {

struct Piece {
  std::string text;
  float score;
  int type;  // 1 normal, 2 unknown, 3 control, 4 user defined, 5 unused, 6 byte
};

// The pieces in id order.
const std::vector<Piece>& tinyPieces();
int tinyPieceId(const std::string& text);  // -1 when absent
std::string tinySentencePieceModel();
// The special tokens and their ids, as "tokenizer_config.json" lists them.
std::vector<std::pair<int, std::string>> tinySpecialTokens();

// Writes "tokenizer.model" and "tokenizer_config.json" into the folder;
// `leaveOut` names special tokens to omit from the configuration.
void writeTinyTokenizer(const std::filesystem::path& dir, const std::vector<std::string>& leaveOut = {});

}  // namespace testing_support::cohere
