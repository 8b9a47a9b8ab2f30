/*
 * Encodes a tokenizer model as protobuf bytes without a protobuf library, and writes it with its
 * JSON configuration. One cached piece list is the source for both the encoded model and id
 * lookups, and a piece's position in it is its id. The special tokens are listed separately with
 * explicit ids, which must agree with their positions in that list.
 */
#include "Support/Cohere/TinySentencePiece.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace testing_support::cohere {
namespace {

// Seven bits go out at a time, lowest first, with the high bit set on every byte but the last. 300
// becomes AC 02: the low bits 2C with the flag, then 300 >> 7 = 2.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The field number sits above three bits of wire type. Field 35 with wire type 0 gives 280, which
// already needs two bytes, 98 02.
void key(std::string& out, int field, int wire) { varint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
void bytesField(std::string& out, int field, const std::string& s) {
  key(out, field, 2);
  varint(out, s.size());
  out += s;
}
// A negative value is widened to 64 bits and takes ten bytes, as protobuf expects for its plain
// signed integers.
void intField(std::string& out, int field, int64_t v) {
  key(out, field, 0);
  varint(out, static_cast<uint64_t>(v));
}
// Wire type 5 is four little-endian bytes; the copy takes the host's byte order as it is.
void floatField(std::string& out, int field, float f) {
  key(out, field, 5);
  char b[4];
  std::memcpy(b, &f, 4);
  out.append(b, 4);
}

// The order fixes the ids: unknown 0, special tokens 1 to 13, bytes 14 to 269, unused 270, words
// 271 to 276, the bare space mark 277, then letters and punctuation up to 334. Inserting a piece
// shifts every id after it.
std::vector<Piece> makePieces() {
  std::vector<Piece> p;
  p.push_back({"<unk>", 0, 2});
  for (const auto& [id, text] : tinySpecialTokens()) {
    (void)id;
    p.push_back({text, 0, 3});
  }
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    p.push_back({name, 0, 6});
  }
  p.push_back({"<unused>", 0, 5});
  // Some literals are split after \x81 because a following D or c is a hex digit and would be read
  // as part of the escape.
  const char* words[] = {"\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81the", "\xE2\x96\x81" "Dova", "\xE2\x96\x81" "Dizo", "\xE2\x96\x81" "caf"};
  // Scores add up along a segmentation and the highest total wins. The whole word "hello" scores
  // -2, while the space mark and five letters score -3 - 25 = -28, so listed words stay in one
  // piece.
  for (const char* w : words) p.push_back({w, -2.0f, 1});
  p.push_back({"\xE2\x96\x81", -3.0f, 1});
  for (char c = 'a'; c <= 'z'; ++c) p.push_back({std::string(1, c), -5.0f, 1});
  for (char c = 'A'; c <= 'Z'; ++c) p.push_back({std::string(1, c), -5.5f, 1});
  for (const char* s : {".", ",", "!", "?", "'"}) p.push_back({s, -4.0f, 1});
  return p;
}

}  // namespace

std::vector<std::pair<int, std::string>> tinySpecialTokens() {
  const char* names[] = {"<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|fr|>",
                         "<|de|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>", "<|nodiarize|>"};
  std::vector<std::pair<int, std::string>> out;
  // Counting starts at 1 because the unknown piece holds id 0.
  int id = 1;
  for (const char* n : names) out.emplace_back(id++, n);
  return out;
}

const std::vector<Piece>& tinyPieces() {
  static const std::vector<Piece> pieces = makePieces();
  return pieces;
}

int tinyPieceId(const std::string& text) {
  const auto& p = tinyPieces();
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i].text == text) return static_cast<int>(i);
  return -1;
}

std::string tinySentencePieceModel() {
  std::string model;
  for (const auto& p : tinyPieces()) {
    // Each piece is encoded on its own first, since its length must be known before it can be
    // embedded as a repeated field 1.
    std::string piece;
    bytesField(piece, 1, p.text);
    floatField(piece, 2, p.score);
    intField(piece, 3, p.type);
    bytesField(model, 1, piece);
  }
  std::string trainer;
  intField(trainer, 3, 1);  // unigram
  intField(trainer, 4, static_cast<int64_t>(tinyPieces().size()));
  intField(trainer, 35, 1);  // byte fallback
  intField(trainer, 40, 0);  // unk id
  intField(trainer, 41, -1);  // no bos
  intField(trainer, 42, -1);  // no eos
  intField(trainer, 43, -1);  // no pad
  bytesField(model, 2, trainer);
  std::string normalizer;
  bytesField(normalizer, 1, "identity");
  intField(normalizer, 3, 1);  // add a dummy prefix
  intField(normalizer, 4, 0);  // keep whitespace as given
  intField(normalizer, 5, 1);  // escape whitespace as U+2581
  bytesField(model, 3, normalizer);
  return model;
}

// A token left out is missing only from the JSON. It stays in the model file as a control piece,
// so the other ids do not move.
void writeTinyTokenizer(const std::filesystem::path& dir, const std::vector<std::string>& leaveOut) {
  std::ofstream(dir / "tokenizer.model", std::ios::binary) << tinySentencePieceModel();
  nlohmann::json added = nlohmann::json::object();
  for (const auto& [id, text] : tinySpecialTokens()) {
    bool skip = false;
    for (const auto& l : leaveOut) skip = skip || l == text;
    if (skip) continue;
    added[std::to_string(id)] = {{"content", text}, {"special", true}, {"lstrip", false}};
  }
  nlohmann::json doc = {{"added_tokens_decoder", added}, {"tokenizer_class", "CohereTokenizer"}};
  std::ofstream(dir / "tokenizer_config.json") << doc.dump(2);
}

}  // namespace testing_support::cohere
