#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sentencepiece { class SentencePieceProcessor; }

// A SentencePiece model on libsentencepiece. Encoding is the library's (with
// the model's byte fallback); decoding is ours: ids outside the vocabulary are
// skipped, control and unused pieces dropped, byte pieces ("<0xAB>") turned
// back into bytes, the pieces joined, U+2581 made a space, spaces and tabs
// trimmed at both ends, and the result always valid UTF-8.
namespace speech {

class SentencePieceTokenizer {
 public:
  // Throws std::runtime_error naming the file when it cannot be read or parsed.
  static std::unique_ptr<SentencePieceTokenizer> fromFile(const std::filesystem::path& file);
  static std::unique_ptr<SentencePieceTokenizer> fromSerialized(const std::string& bytes);
  ~SentencePieceTokenizer();

  std::vector<int> encode(const std::string& text) const;
  std::string decode(const std::vector<int>& ids) const;
  int pieceCount() const;
  std::string piece(int id) const;
  int pieceToId(const std::string& piece) const;  // -1 when absent

 private:
  SentencePieceTokenizer();
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_;
};

}  // namespace speech
