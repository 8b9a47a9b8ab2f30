/*
 * Turns model values into the texts and choices the views show: labels, durations, counts, clock
 * times and the positions of search matches. The functions keep no state between calls and can be
 * used in any order. Two also depend on the system: number grouping on the default locale when
 * none is given, and clock times on the local time zone.
 */
#include "Views.h"

#include <unicode/numfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Platform/Format.h"
#include "Texts.h"

namespace murmelo::views {

const char* tabLabel(Page page) {
  switch (page) {
    case Page::history: return "Words";
    case Page::vocabulary: return "Vocab";
    case Page::models: return "Engine";
    case Page::keys: return "Keys";
    case Page::sound: return "Sound";
  }
  return "";
}

std::string shortDuration(double x) {
  // NaN, infinities and negative values count as 0 and give "0s".
  if (!std::isfinite(x) || x < 0) x = 0;
  if (x >= 3600) return platform::format::fixed(x / 3600, 1) + "h";
  if (x >= 60) return std::to_string(static_cast<long long>(std::round(x / 60))) + "m";
  // Seconds are cut, not rounded, so 59.9 does not turn into "60s".
  return std::to_string(static_cast<long long>(std::trunc(x))) + "s";
}

std::string searchPrompt(HoldChoice hold) { return std::string("Search words, or hold ") + texts::holdKey(hold) + "\u2026"; }

std::string engineName(bool studio, VoiceModel model) {
  if (studio) return "Written on Studio";
  // Any model other than whisperTurbo gets the second name.
  return model == VoiceModel::whisperTurbo ? "Whisper Turbo" : "Cohere Transcribe";
}

std::string groupedInteger(long long value, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(loc, status));
  // If ICU cannot make a formatter, the plain digits are returned.
  if (U_FAILURE(status) || !format) return std::to_string(value);
  format->setGroupingUsed(true);
  icu::UnicodeString out;
  format->format(static_cast<int64_t>(value), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

std::string bannerText(const Perms& p) { return texts::permissionsOff(p.mic, p.ax); }

bool bannerVisible(const Perms& p) { return !p.mic || !p.ax; }

// Ranges come word by word, not sorted by position, and those of different words may overlap. In
// "Go to Goa" the query "go a" gives [0,2) and [6,8) for "go", then [8,9) for "a".
std::vector<std::pair<int, int>> highlightRanges(const std::u16string& text, const std::u16string& query) {
  // Simple case folding per code unit pair: enough for the case-insensitive
  // match that the list shows, with no other folding.
  const auto fold = [](const std::u16string& s) {
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
    std::u16string out(s);
    for (int32_t i = 0; i < u.length(); ++i) {
      UChar c = u.charAt(i);
      // One unit is replaced by one unit and surrogates stay as they are, so the folded text keeps
      // its length and a hit's position also holds in the original.
      if (!U16_IS_SURROGATE(c)) out[static_cast<size_t>(i)] = static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    }
    return out;
  };
  const std::u16string hay = fold(text);
  std::vector<std::pair<int, int>> ranges;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find(u' ', at);
    if (end == std::u16string::npos) end = query.size();
    std::u16string word = query.substr(at, end - at);
    at = end + 1;
    // Two spaces in a row or an empty query give an empty word; searching for it would match
    // without advancing, and the inner loop would not end.
    if (word.empty()) continue;
    const std::u16string needle = fold(word);
    size_t from = 0;
    for (;;) {
      size_t hit = hay.find(needle, from);
      if (hit == std::u16string::npos) break;
      ranges.emplace_back(static_cast<int>(hit), static_cast<int>(hit + needle.size()));
      from = hit + needle.size();
    }
  }
  return ranges;
}

std::optional<long long> selectedId(std::optional<long long> hovered, const std::vector<Dictation>& results) {
  // The hovered id wins without being looked up in the results.
  if (hovered) return hovered;
  if (results.empty()) return std::nullopt;
  return results.front().id;
}

std::string countText(const std::string& query, size_t results, long long total) {
  if (!query.empty()) return std::to_string(results) + " OF " + std::to_string(total);
  return std::to_string(total) + " LOCAL TAKES";
}

std::pair<std::string, std::string> emptyTexts(const std::string& query, HoldChoice hold) {
  std::string first = query.empty() ? "No dictations yet" : "No matches for \u201c" + query + "\u201d";
  std::string second = std::string("Hold ") + texts::holdKey(hold) + " anywhere and speak \u2014 your words appear here locally.";
  return {first, second};
}

std::string timeLabel(Date at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[8];
  std::snprintf(b, sizeof b, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return b;
}

}  // namespace murmelo::views
