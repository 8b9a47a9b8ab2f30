/*
 * Turns the text behind the user defaults into typed values and back, and holds the process-wide
 * instance. A typed read fetches the raw text and hands it to the matching parser, so an absent
 * key and unreadable text both come back as nothing. setDefaults must run before the first call of
 * defaults(), which otherwise ends the program.
 */
#include "Defaults.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "Format.h"

namespace platform {

namespace {
std::string trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}
}  // namespace

std::optional<bool> parseBool(const std::string& text) {
  std::string t = trimmed(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  return std::nullopt;
}

std::optional<long long> parseInteger(const std::string& text) {
  std::string t = trimmed(text);
  long long value = 0;
  // from_chars stops at the first character it can't use, so `end` must reach the end of the text:
  // "12px" stops after 12 and is refused. A leading plus sign is refused too.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<double> parseNumber(const std::string& text) {
  std::string t = trimmed(text);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // from_chars also reads "inf" and "nan", which is why the finite check is needed.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
  auto text = raw(key);
  return text ? parseBool(*text) : std::nullopt;
}

std::optional<long long> Defaults::integer(const std::string& key) const {
  auto text = raw(key);
  return text ? parseInteger(*text) : std::nullopt;
}

std::optional<double> Defaults::number(const std::string& key) const {
  auto text = raw(key);
  return text ? parseNumber(*text) : std::nullopt;
}

void Defaults::setInteger(const std::string& key, long long value) { setRaw(key, std::to_string(value)); }

void Defaults::setNumber(const std::string& key, double value) { setRaw(key, format::shortest(value)); }

namespace {
std::atomic<Defaults*> shared{nullptr};
}

Defaults& defaults() {
  Defaults* d = shared.load();
  if (!d) {
    std::fputs("voxaro: the user defaults are used before they were set\n", stderr);
    std::terminate();
  }
  return *d;
}

// Only the pointer is kept, so the object must outlive its use.
void setDefaults(Defaults* d) { shared.store(d); }

}  // namespace platform
