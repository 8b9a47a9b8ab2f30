/*
 * Turns text into piece ids and back with a loaded SentencePiece model. Both factories go through
 * fromSerialized, so a tokenizer handed out has parsed its model and holds at least one piece,
 * which the const methods rely on. Decoding first joins the pieces as raw bytes and only then
 * handles space marks, trimming and UTF-8.
 */
#include "Speech/SentencePiece.h"

#include <sentencepiece_processor.h>

#include <stdexcept>

#include "Platform/Files.h"
#include "Platform/Json.h"

namespace speech {

SentencePieceTokenizer::SentencePieceTokenizer() : sp_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {}
// Defined here because the header only forward-declares the processor, and unique_ptr needs the
// complete type to delete it.
SentencePieceTokenizer::~SentencePieceTokenizer() = default;

std::unique_ptr<SentencePieceTokenizer> SentencePieceTokenizer::fromFile(const std::filesystem::path& file) {
  auto bytes = platform::readFile(file, 64u << 20);
  if (!bytes) throw std::runtime_error("Cannot read the SentencePiece model " + file.string());
  try {
    // fromSerialized knows no path, so its errors are caught and thrown again with the file's name
    // in front.
    return fromSerialized(*bytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Invalid SentencePiece model " + file.string() + ": " + e.what());
  }
}

std::unique_ptr<SentencePieceTokenizer> SentencePieceTokenizer::fromSerialized(const std::string& bytes) {
  std::unique_ptr<SentencePieceTokenizer> t(new SentencePieceTokenizer());
  auto status = t->sp_->LoadFromSerializedProto(bytes);
  if (!status.ok()) throw std::runtime_error(status.ToString());
  if (t->sp_->GetPieceSize() <= 0) throw std::runtime_error("the model has no pieces");
  return t;
}

std::vector<int> SentencePieceTokenizer::encode(const std::string& text) const {
  std::vector<int> ids;
  auto status = sp_->Encode(text, &ids);
  // A failed encode gives an empty list, which a caller can't tell from text that has no pieces.
  if (!status.ok()) return {};
  return ids;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string SentencePieceTokenizer::decode(const std::vector<int>& ids) const {
  const int n = sp_->GetPieceSize();
  std::string joined;
  for (int id : ids) {
    if (id < 0 || id >= n) continue;
    if (sp_->IsControl(id) || sp_->IsUnused(id)) continue;
    const std::string& p = sp_->IdToPiece(id);
    // Bytes are gathered before any UTF-8 check because one character may span several ids:
    // "<0xC3>" appends 12 * 16 + 3 = 195, and "<0xA9>" after it completes "é". A byte piece of any
    // other form is appended as plain text.
    if (sp_->IsByte(id) && p.size() == 6 && p.compare(0, 3, "<0x") == 0 && p[5] == '>') {
      int hi = hexDigit(p[3]), lo = hexDigit(p[4]);
      if (hi >= 0 && lo >= 0) {
        joined.push_back(static_cast<char>(hi * 16 + lo));
        continue;
      }
    }
    joined += p;
  }
  std::string text;
  static const std::string mark = "\xE2\x96\x81";
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, mark.size(), mark) == 0) {
      text.push_back(' ');
      i += mark.size();
    } else {
      text.push_back(joined[i++]);
    }
  }
  // Newlines are not trimmed here; text of only spaces and tabs becomes empty.
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  return platform::json::validUtf8(text.substr(b, e - b + 1));
}

int SentencePieceTokenizer::pieceCount() const { return sp_->GetPieceSize(); }
std::string SentencePieceTokenizer::piece(int id) const { return sp_->IdToPiece(id); }
int SentencePieceTokenizer::pieceToId(const std::string& p) const {
  int id = sp_->PieceToId(p);
  // The library answers an absent piece with the id of the unknown token, so the id counts only if
  // it maps back to the same string.
  return (id >= 0 && sp_->IdToPiece(id) == p) ? id : -1;
}

}  // namespace speech
