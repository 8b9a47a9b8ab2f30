#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Store.h"

namespace murmelo {

bool Vocabulary::mayFit(std::string_view text) {
  // A replacement is an object of two members: two commas inside it and one
  // after it; a word takes one. Room is left for the keys of the top object.
  return platform::json::separators(text) <= 3 * kMaxEntries + 16;
}

namespace {

std::string tooMany(size_t entries) {
  return std::to_string(entries) + " words and replacements are more than the " + std::to_string(Vocabulary::kMaxEntries) +
         " a vocabulary may hold";
}

std::string tooLarge(size_t bytes) {
  return "the vocabulary file would take " + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(Vocabulary::kFileLimit) + " that are read back";
}

}  // namespace

std::string Vocabulary::unsavable() const {
  const size_t entries = words.size() + replacements.size();
  if (entries > kMaxEntries) return tooMany(entries);
  const size_t bytes = encoded().size();
  return bytes > kFileLimit ? tooLarge(bytes) : std::string();
}

std::string Vocabulary::encoded() const {
  platform::json::Value replacementsJson = platform::json::Value::array();
  for (const auto& r : replacements) replacementsJson.push_back({{"from", r.from}, {"to", r.to}});
  platform::json::Value wordsJson = platform::json::Value::array();
  for (const auto& w : words) wordsJson.push_back(w);
  return platform::json::pretty({{"replacements", replacementsJson}, {"words", wordsJson}});
}

std::optional<Vocabulary> Vocabulary::decode(const std::string& text) {
  if (!mayFit(text)) return std::nullopt;
  bool ok = false;
  auto v = platform::json::parse(text, &ok);
  if (!ok || !v.is_object()) return std::nullopt;
  auto words = v.find("words");
  auto replacements = v.find("replacements");
  if (words == v.end() || replacements == v.end() || !words->is_array() || !replacements->is_array())
    return std::nullopt;
  Vocabulary out;
  for (const auto& w : *words) {
    if (!w.is_string()) return std::nullopt;
    out.words.push_back(w.get<std::string>());
  }
  for (const auto& r : *replacements) {
    if (!r.is_object()) return std::nullopt;
    auto from = r.find("from");
    auto to = r.find("to");
    if (from == r.end() || to == r.end() || !from->is_string() || !to->is_string()) return std::nullopt;
    out.replacements.push_back({from->get<std::string>(), to->get<std::string>()});
  }
  return out;
}

Vocabulary Vocabulary::load(const fs::path& file) {
  auto text = platform::readFile(file, kFileLimit);
  if (!text) return {};
  return decode(*text).value_or(Vocabulary{});
}

std::string Vocabulary::save(const fs::path& file) const {
  const size_t entries = words.size() + replacements.size();
  if (entries > kMaxEntries) return "can't save the vocabulary: " + tooMany(entries);
  const std::string bytes = encoded();
  // What could not be read back must not replace what can.
  if (bytes.size() > kFileLimit) return "can't save the vocabulary: " + tooLarge(bytes.size());
  if (!platform::makeDirectories(file.parent_path())) return "can't create the folder " + file.parent_path().string();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto current = platform::readFile(file, kFileLimit);
    if (!current || !decode(*current)) {
      // Keep what the user had: the file we could not read goes aside once,
      // under the first free name.
      fs::path aside = file;
      aside += ".unreadable";
      for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n) {
        aside = file;
        aside += ".unreadable-" + std::to_string(n);
      }
      fs::rename(file, aside, ec);
      if (ec) return "can't move the unreadable " + file.string() + " aside: " + ec.message();  // Rather no save than losing the old content.
    }
  }
  try {
    return platform::writeAtomically(file, bytes);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace murmelo
