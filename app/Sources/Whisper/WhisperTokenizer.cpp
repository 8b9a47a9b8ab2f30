/*
 * Turns the JSON text of a byte-level vocabulary into lookups between token ids and raw bytes, and
 * finds that file in a local cache. Loading resolves a cache path, calls the source's fetch
 * function if no regular file is there, then reads and parses the text. Added tokens and ordinary
 * ones are kept apart: both share one id-indexed table, but each kind has its own map from text to
 * id, and decoding drops the added ones. Malformed input ends in a runtime_error that names the
 * problem, so no half-filled tokenizer is returned.
 */
#include "Whisper/WhisperTokenizer.h"

#include "Platform/Json.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "Platform/Files.h"

namespace whisper {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Ids index arrays directly, so this bound keeps a single huge id in the JSON from sizing them.
// The highest id accepted is 1048575.
constexpr int kMaxId = 1 << 20;

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("tokenizer.json: " + what); }

// Byte-level tokens write every byte as one character: the printable ones as
// themselves, the others as 256 + their rank among the unprintable ones.
int byteOfChar(uint32_t c) {
  auto printable = [](uint32_t b) { return (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff); };
  // An unprintable byte standing for itself is refused, since its only valid spelling is the
  // shifted one: a space (0x20) must come as U+0120.
  if (c < 256) return printable(c) ? static_cast<int>(c) : -1;
  uint32_t rank = c - 256;
  // Counts the rank down over the unprintable bytes. U+0120 gives rank 32, and as 0x00 to 0x20 are
  // all unprintable, the count reaches zero at byte 0x20. There are 68 such bytes, so characters
  // from 324 up fall through to -1.
  for (uint32_t b = 0; b < 256; ++b)
    if (!printable(b) && rank-- == 0) return static_cast<int>(b);
  return -1;
}

// The code points of a UTF-8 text; nothing when it is not UTF-8.
std::optional<std::vector<uint32_t>> codePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; a stray continuation byte matches no
    // pattern and gives 0.
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for two, three or four bytes. C4
    // A0 gives 4, then 4 << 6 | 0x20 = 0x120.
    uint32_t c = n == 1 ? b : b & (0x7f >> n);
    for (int k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb >> 6) != 2) return std::nullopt;
      c = (c << 6) | (cb & 0x3f);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace

WhisperTokenizer WhisperTokenizer::fromJson(const std::string& text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line reports in the same form as the other errors.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) bad("the file is not a JSON object");
  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) bad("no \"model\" object");
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) bad("no \"model.vocab\" table");
  auto added = doc.find("added_tokens");
  if (added != doc.end() && !added->is_array()) bad("\"added_tokens\" is not a list");

  WhisperTokenizer t;
  // Checks an id before it is used as an index and grows both arrays together, so that added_ can
  // be read wherever tokens_ can. Ids skipped by the file keep an empty text and decode to
  // nothing.
  auto place = [&](int64_t id, const std::string& what) {
    if (id < 0 || id >= kMaxId) bad(what + " has the id " + std::to_string(id) + ", outside 0..." + std::to_string(kMaxId - 1));
    if (static_cast<size_t>(id) >= t.tokens_.size()) {
      t.tokens_.resize(static_cast<size_t>(id) + 1);
      t.added_.resize(static_cast<size_t>(id) + 1, false);
    }
    return static_cast<size_t>(id);
  };
  // Added tokens must go in before the vocabulary: the loop below skips ids already marked here,
  // which keeps their literal text from being read as byte-level spelling and keeps them out of
  // ordinary_.
  if (added != doc.end())
    for (const auto& a : *added) {
      if (!a.is_object() || !a.contains("id") || !a["id"].is_number_integer() || !a.contains("content") || !a["content"].is_string())
        bad("an added token has no id or content");
      const std::string content = a["content"].get<std::string>();
      const size_t id = place(a["id"].get<int64_t>(), "the added token " + content);
      t.tokens_[id] = content;
      t.added_[id] = true;
      t.specials_[content] = static_cast<int>(id);
    }
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it->is_number_integer()) bad("the token " + it.key() + " has no integer id");
    const size_t id = place(it->get<int64_t>(), "the token " + it.key());
    if (t.added_[id]) continue;
    auto chars = codePoints(it.key());
    if (!chars) bad("the token with id " + std::to_string(id) + " is not UTF-8");
    std::string bytes;
    for (uint32_t c : *chars) {
      const int b = byteOfChar(c);
      if (b < 0) bad("the token with id " + std::to_string(id) + " is not written in the byte-level alphabet");
      bytes += static_cast<char>(b);
    }
    t.tokens_[id] = bytes;
    t.ordinary_.emplace(bytes, static_cast<int>(id));
  }
  return t;
}

WhisperTokenizer WhisperTokenizer::fromFile(const fs::path& file) {
  auto text = platform::readFile(file, 64u << 20);
  if (!text) throw std::runtime_error("The vocabulary " + file.string() + " couldn't be read");
  return fromJson(*text);
}

std::optional<int> WhisperTokenizer::special(const std::string& content) const {
  auto it = specials_.find(content);
  if (it == specials_.end()) return std::nullopt;
  return it->second;
}

// The key is the token's raw bytes, not its spelling in the JSON: a leading space is passed as "
// ", not as U+0120.
std::optional<int> WhisperTokenizer::ordinary(const std::string& token) const {
  auto it = ordinary_.find(token);
  if (it == ordinary_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> WhisperTokenizer::blank() const { return ordinary(" "); }

std::vector<int> WhisperTokenizer::nonSpeech() const {
  static const char* const kSymbols[] = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}", "~",
      "\u300c", "\u300d", "\u300e", "\u300f", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))",
      "[[", "]]", "{{", "}}", "\u266a\u266a", "\u266a\u266a\u266a"};
  static const char* const kMusic[] = {"\u2669", "\u266a", "\u266b", "\u266c", "\u266d", "\u266e", "\u266f"};
  std::vector<int> out;
  // Symbols that are not a single ordinary token are passed over silently.
  auto add = [&](const std::string& bytes) {
    if (auto id = ordinary(bytes)) out.push_back(*id);
  };
  for (const char* s : kSymbols) {
    add(s);
    add(std::string(" ") + s);
  }
  // A music sign is not speech whether or not it is one token: the first
  // token of its bytes goes, with and without a space before it.
  for (const char* s : kMusic)
    for (const std::string& sign : {std::string(s), std::string(" ") + s})
      for (std::string head = sign; !head.empty(); head.pop_back())
        if (auto id = ordinary(head)) {
          out.push_back(*id);
          break;
        }
  // These two go in only with a space before them; the bare signs, which also occur inside words,
  // are left out.
  add(" -");
  add(" '");
  // Different music signs can end at the same shared head, so ids may repeat; unique() removes
  // only neighbours and needs the sort first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string WhisperTokenizer::decode(const std::vector<int>& ids) const {
  // All bytes are joined before the UTF-8 check because one character may be split over several
  // tokens; checking each token alone would destroy it. Ids outside the table are skipped, as
  // added tokens are.
  std::string bytes;
  for (int id : ids)
    if (id >= 0 && static_cast<size_t>(id) < tokens_.size() && !added_[static_cast<size_t>(id)]) bytes += tokens_[static_cast<size_t>(id)];
  // Bytes that make no whole character (a token's half of one) become U+FFFD.
  return platform::json::validUtf8(bytes);
}

fs::path defaultHubCache() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // The first variable that is not empty wins, and one set to an empty string counts as unset.
  // HF_HUB_CACHE is the cache folder itself, while HF_HOME is its parent.
  if (auto v = env("HF_HUB_CACHE"); !v.empty()) return v;
  if (auto v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  return platform::cacheHome() / "huggingface" / "hub";
}

fs::path cachedFile(const VocabularySource& source) {
  std::string folder = "models--" + source.repo;
  // Each slash becomes two dashes, so "org/name" gives "models--org--name"; the search resumes
  // after the two characters just written.
  for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 2)) folder.replace(at, 1, "--");
  const fs::path cache = source.hubCache.empty() ? defaultHubCache() : source.hubCache;
  return cache / folder / "snapshots" / source.revision / source.file;
}

WhisperTokenizer loadVocabulary(const VocabularySource& source) {
  const fs::path file = cachedFile(source);
  std::error_code ec;
  // With the error code passed in, a path that can't be examined counts as missing instead of
  // throwing. The fetch function receives the full destination path and has to leave the file
  // there, as fromFile() throws if it can't be read.
  if (!fs::is_regular_file(file, ec)) {
    if (!source.fetch) throw std::runtime_error("The vocabulary " + file.string() + " is missing");
    source.fetch(file);
  }
  return WhisperTokenizer::fromFile(file);
}

}  // namespace whisper
