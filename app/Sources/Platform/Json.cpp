#include "Json.h"

#include <cmath>
#include <stdexcept>

#include "Format.h"

namespace platform::json {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void writeNumber(std::string& out, const Value& v) {
  if (v.is_number_integer()) {
    out += v.is_number_unsigned() ? std::to_string(v.get<unsigned long long>()) : std::to_string(v.get<long long>());
    return;
  }
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw std::invalid_argument("a number that is not finite cannot be written as JSON");
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    out += std::to_string(static_cast<long long>(d));
    return;
  }
  out += format::shortest(d);
}

void write(std::string& out, const Value& v, bool prettyForm, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: writeNumber(out, v); break;
    case Value::value_t::array: {
      out += '[';
      if (prettyForm && v.empty()) {
        // The layout the platform's pretty printer gives an empty array.
        out += '\n';
        newline(depth);
      }
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (prettyForm) newline(depth + 1);
        write(out, e, prettyForm, depth + 1);
      }
      if (prettyForm && !v.empty()) newline(depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      if (prettyForm && v.empty()) {
        out += '\n';
        newline(depth);
      }
      bool first = true;
      // nlohmann keeps object members in a std::map: byte order, which is
      // code point order for UTF-8 keys.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (prettyForm) newline(depth + 1);
        writeString(out, it.key());
        out += prettyForm ? " : " : ":";
        write(out, it.value(), prettyForm, depth + 1);
      }
      if (prettyForm && !v.empty()) newline(depth);
      out += '}';
      break;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded: throw std::invalid_argument("this value cannot be written as JSON");
  }
}

}  // namespace

std::string compact(const Value& value) {
  std::string out;
  write(out, value, false, 0);
  return out;
}

std::string pretty(const Value& value) {
  std::string out;
  write(out, value, true, 0);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  writeString(out, text);
  return out;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Calls `visit` with every character of `text` that stands outside a string,
// as the parser reads it (a backslash in a string escapes the next
// character); stops early when `visit` says false.
template <typename Visit>
void outsideStrings(std::string_view text, Visit visit) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (!visit(c)) {
      return;
    }
  }
}

// Whether no array or object in `text` opens more than kMaxDepth levels deep.
// It follows the parser's own reading (brackets inside strings are text), so
// a text it passes never makes the parser nest deeper; one pass, no values.
bool shallowEnough(std::string_view text) {
  size_t depth = 0;
  bool shallow = true;
  outsideStrings(text, [&](char c) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return shallow = false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    return true;
  });
  return shallow;
}

}  // namespace

size_t separators(std::string_view text) {
  size_t commas = 0;
  outsideStrings(text, [&](char c) {
    commas += c == ',';
    return true;
  });
  return commas;
}

Value parse(std::string_view text, bool* ok) {
  if (!shallowEnough(text)) {
    if (ok) *ok = false;
    return Value(Value::value_t::discarded);
  }
  // Outside text may carry broken UTF-8; it is mended rather than refused.
  const std::string mended = validUtf8(text);
  Value v = Value::parse(mended.begin(), mended.end(), nullptr, false);
  if (ok) *ok = !v.is_discarded();
  return v;
}

}  // namespace platform::json
