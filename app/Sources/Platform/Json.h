#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// One JSON writer for every output whose bytes matter (the event log, the
// vocabulary file, HTTP replies): keys sorted by code point, "/" written as
// "\/", non-ASCII kept as UTF-8, invalid UTF-8 replaced by U+FFFD. Parsing is
// left to nlohmann::json.
namespace platform::json {

using Value = nlohmann::json;

// One line, no spaces. Throws std::invalid_argument for a non-finite number.
std::string compact(const Value& value);
// Every member and element on its own line, two-space indent, " : " between key and value.
std::string pretty(const Value& value);
// A JSON string literal, quotes included.
std::string quote(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);
// Whether `text` is valid UTF-8 throughout (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);
// Arrays and objects nested deeper than this are refused: no payload needs
// more, and a body of brackets would otherwise build one value per byte.
inline constexpr size_t kMaxDepth = 64;
// The commas outside strings, in one pass with no values built: a bound on
// how many elements and members a text holds, to refuse one before parsing it.
size_t separators(std::string_view text);
// Parses without throwing; discarded (null) on failure, and for text nested
// deeper than kMaxDepth.
Value parse(std::string_view text, bool* ok = nullptr);

}  // namespace platform::json
