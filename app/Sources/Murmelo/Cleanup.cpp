#include "Cleanup.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace murmelo::Cleanup {

namespace {

using icu::UnicodeString;

// Every match of `pattern` in `text` replaced by `replacement` (a template in
// which "$1" is the first group). A pattern that does not compile leaves the
// text as it was: the clean-up never fails a transcription.
UnicodeString replaceAll(const UnicodeString& text, const UnicodeString& pattern, const UnicodeString& replacement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, status));
  if (U_FAILURE(status) || !compiled) return text;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return text;
  UnicodeString out = matcher->replaceAll(replacement, status);
  return U_FAILURE(status) ? text : out;
}

// The text as a pattern that matches it literally. Only ASCII punctuation has
// a meaning in a pattern; a backslash before it makes it plain.
UnicodeString patternLiteral(const UnicodeString& text) {
  UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (c < 0x80 && c > 0x20 && c != 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      out.append(UChar('\\'));
    out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

// The text as a replacement template that inserts it literally.
UnicodeString templateLiteral(const UnicodeString& text) {
  UnicodeString out;
  for (int32_t i = 0; i < text.length(); ++i) {
    UChar c = text.charAt(i);
    if (c == '$' || c == '\\') out.append(UChar('\\'));
    out.append(c);
  }
  return out;
}

UnicodeString wholeWord(const UnicodeString& literal) {
  return UnicodeString(u"(?i)(?<![\\w])") + patternLiteral(literal) + UnicodeString(u"(?![\\w])");
}

bool isBlank(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

UnicodeString trimmed(const UnicodeString& text) {
  int32_t start = 0, end = text.length();
  while (start < end) {
    UChar32 c = text.char32At(start);
    if (!isBlank(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = text.char32At(end - 1);
    if (!isBlank(c)) break;
    end -= U16_LENGTH(c);
  }
  return UnicodeString(text, start, end - start);
}

// Length of the first user-perceived character, in code units.
int32_t firstCharacterLength(const UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return U16_LENGTH(text.char32At(0));
  it->setText(text);
  int32_t end = it->following(0);
  return end == icu::BreakIterator::DONE ? text.length() : end;
}

}  // namespace

std::string apply(const std::string& text, const Vocabulary& vocabulary) {
  UnicodeString s = UnicodeString::fromUTF8(text);

  // 1. Fillers, with a comma or full stop right after them and the blanks that follow.
  UnicodeString fillerList;
  for (const char* f : fillers) {
    if (!fillerList.isEmpty()) fillerList.append(UChar('|'));
    fillerList.append(UnicodeString::fromUTF8(f));
  }
  s = replaceAll(s, UnicodeString(u"(?i)\\b(") + fillerList + UnicodeString(u")\\b[,.]?\\s*"), UnicodeString());

  // 2. The user's replacements, in order; each sees what the earlier ones made.
  for (const auto& r : vocabulary.replacements) {
    if (r.from.empty()) continue;
    s = replaceAll(s, wholeWord(UnicodeString::fromUTF8(r.from)), templateLiteral(UnicodeString::fromUTF8(r.to)));
  }

  // 3. The user's spellings: every whole-word occurrence takes the word's own letter case.
  for (const auto& w : vocabulary.words) {
    if (w.empty()) continue;
    UnicodeString word = UnicodeString::fromUTF8(w);
    s = replaceAll(s, wholeWord(word), templateLiteral(word));
  }

  // 4.-6. No blanks before punctuation, single blanks, nothing around the text.
  s = replaceAll(s, UnicodeString(u"\\s+([,.!?;:])"), UnicodeString(u"$1"));
  s = replaceAll(s, UnicodeString(u"[ \\t]{2,}"), UnicodeString(u" "));
  s = trimmed(s);

  // 7. A capital letter first, unless the text starts with one of the user's words.
  if (s.isEmpty()) return {};
  if (u_charType(s.char32At(0)) == U_LOWERCASE_LETTER) {
    bool keep = false;
    for (const auto& w : vocabulary.words)
      if (s.startsWith(UnicodeString::fromUTF8(w))) {
        keep = true;
        break;
      }
    if (!keep) {
      int32_t n = firstCharacterLength(s);
      UnicodeString first(s, 0, n);
      first.toUpper(icu::Locale::getRoot());
      s = first + UnicodeString(s, n);
    }
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace murmelo::Cleanup
