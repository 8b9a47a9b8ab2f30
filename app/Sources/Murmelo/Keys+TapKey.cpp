/*
 * Builds a shortcut from a key press, turns it into text for display, and writes it to and reads
 * it from JSON. tapKey sets the modifier bits that the symbol table tests, so the two must change
 * together. Reading checks types and ranges before it makes a value, so a bad field yields none
 * and not a half-filled shortcut.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Keys.h"
#include "Platform/Json.h"

namespace murmelo {

namespace {

struct ModifierSymbol {
  unsigned bit;
  const char* symbol;
};
// The table's order is the display order: modifiers 0x900 give ⌥ and then ⌘.
constexpr ModifierSymbol kModifierSymbols[] = {
    {0x1000, "\u2303"},  // ⌃
    {0x800, "\u2325"},   // ⌥
    {0x200, "\u21e7"},   // ⇧
    {0x100, "\u2318"},   // ⌘
};

// The root locale keeps the result the same in every user language; Turkish rules would turn "i"
// into a dotted capital.
std::string upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Unsigned values are read as such, since one above the signed range would not survive
// get<int64_t>. 4294967295 passes, while 4294967296, -1 and 1.0 give none.
std::optional<unsigned> fitting(const platform::json::Value& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<unsigned>(v);
  }
  const auto v = value.get<int64_t>();
  if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<unsigned>(v);
}

}  // namespace

std::vector<std::string> symbols(const TapKey& key) {
  std::vector<std::string> out;
  for (const auto& m : kModifierSymbols)
    if (key.modifiers & m.bit) out.emplace_back(m.symbol);
  out.push_back(key.key);
  return out;
}

std::string label(const TapKey& key) {
  std::string out;
  for (const auto& s : symbols(key)) out += s;
  return out;
}

std::optional<std::string> keyName(int64_t code) {
  switch (code) {
    case 49: return "Space";
    case 36: return "\u21a9";  // ↩
    case 48: return "\u21e5";  // ⇥
    case 51: return "\u232b";  // ⌫
    case 53: return "esc";
    default: return std::nullopt;
  }
}

TapKey tapKey(const platform::PressedKey& press) {
  TapKey key;
  // Cleared first because the lines below merely add bits, and those a new TapKey starts with
  // would stay.
  key.modifiers = 0;
  if (press.flags & platform::keyflag::control) key.modifiers |= 0x1000;
  if (press.flags & platform::keyflag::option) key.modifiers |= 0x800;
  if (press.flags & platform::keyflag::shift) key.modifiers |= 0x200;
  if (press.flags & platform::keyflag::command) key.modifiers |= 0x100;
  // A key without a virtual key code gets one that no key has, so that
  // registering it fails instead of taking some other key.
  key.code = press.keyCode >= 0 && press.keyCode <= 0xFFFFFFFFll ? static_cast<unsigned>(press.keyCode) : 0xFFFFFFFFu;
  // The name goes before the characters, since keys such as Space or Escape produce nothing
  // readable.
  if (auto name = keyName(press.keyCode))
    key.key = *name;
  else
    key.key = upper(press.characters.empty() ? std::string("?") : platform::json::validUtf8(press.characters));
  return key;
}

std::string toJson(const TapKey& key) {
  platform::json::Value v = platform::json::Value::object();
  v["code"] = key.code;
  v["modifiers"] = key.modifiers;
  v["key"] = key.key;
  return platform::json::compact(v);
}

std::optional<TapKey> tapKeyFromJson(const std::string& json) {
  bool ok = false;
  const auto v = platform::json::parse(json, &ok);
  if (!ok || !v.is_object()) return std::nullopt;
  const auto code = v.find("code");
  const auto modifiers = v.find("modifiers");
  const auto key = v.find("key");
  // The end checks come first, as key may be dereferenced only when it was found.
  if (code == v.end() || modifiers == v.end() || key == v.end() || !key->is_string()) return std::nullopt;
  const auto c = fitting(*code);
  const auto m = fitting(*modifiers);
  if (!c || !m) return std::nullopt;
  return TapKey{*c, *m, key->get<std::string>()};
}

}  // namespace murmelo
