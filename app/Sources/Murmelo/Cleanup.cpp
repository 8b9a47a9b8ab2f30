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

// Every match of the pattern in `text` replaced by `replacement` (a template
// in which "$1" is the first group). A pattern that does not compile leaves
// the text as it was: the clean-up never fails a transcription.
UnicodeString replaceAll(const UnicodeString& text, const icu::RegexPattern* pattern, const UnicodeString& replacement) {
  if (!pattern) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return text;
  UnicodeString out = matcher->replaceAll(replacement, status);
  return U_FAILURE(status) ? text : out;
}

std::unique_ptr<icu::RegexPattern> compile(const UnicodeString& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, status));
  if (U_FAILURE(status)) compiled.reset();
  return compiled;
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

// The fixed patterns, compiled once for the run: compiling a pattern costs
// far more than matching it against a dictation. A compiled pattern is safe
// to use from several threads.
struct FixedPatterns {
  std::unique_ptr<icu::RegexPattern> fillers, blanksBeforePunctuation, blankRuns;
};

const FixedPatterns& fixedPatterns() {
  static const FixedPatterns patterns = [] {
    UnicodeString fillerList;
    for (const char* f : fillers) {
      if (!fillerList.isEmpty()) fillerList.append(UChar('|'));
      fillerList.append(UnicodeString::fromUTF8(f));
    }
    FixedPatterns p;
    p.fillers = compile(UnicodeString(u"(?i)\\b(") + fillerList + UnicodeString(u")\\b[,.]?\\s*"));
    p.blanksBeforePunctuation = compile(UnicodeString(u"\\s+([,.!?;:])"));
    p.blankRuns = compile(UnicodeString(u"[ \\t]{2,}"));
    return p;
  }();
  return patterns;
}

}  // namespace

std::string apply(const std::string& text, const Vocabulary& vocabulary) {
  const FixedPatterns& fixed = fixedPatterns();
  UnicodeString s = UnicodeString::fromUTF8(text);

  // 1. Fillers, with a comma or full stop right after them and the blanks that follow.
  s = replaceAll(s, fixed.fillers.get(), UnicodeString());

  // A whole-word match ignoring case needs the case-folded literal inside the
  // case-folded text: entries that cannot match are not compiled at all (a
  // vocabulary has hundreds, a dictation holds a few).
  UnicodeString folded = UnicodeString(s).foldCase();
  auto replaceWord = [&](const UnicodeString& literal, const UnicodeString& replacement) {
    if (folded.indexOf(UnicodeString(literal).foldCase()) < 0) return;
    s = replaceAll(s, compile(wholeWord(literal)).get(), templateLiteral(replacement));
    folded = UnicodeString(s).foldCase();
  };

  // 2. The user's replacements, in order; each sees what the earlier ones made.
  for (const auto& r : vocabulary.replacements) {
    if (r.from.empty()) continue;
    replaceWord(UnicodeString::fromUTF8(r.from), UnicodeString::fromUTF8(r.to));
  }

  // 3. The user's spellings: every whole-word occurrence takes the word's own letter case.
  for (const auto& w : vocabulary.words) {
    if (w.empty()) continue;
    const UnicodeString word = UnicodeString::fromUTF8(w);
    replaceWord(word, word);
  }

  // 4.-6. No blanks before punctuation, single blanks, nothing around the text.
  s = replaceAll(s, fixed.blanksBeforePunctuation.get(), UnicodeString(u"$1"));
  s = replaceAll(s, fixed.blankRuns.get(), UnicodeString(u" "));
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
