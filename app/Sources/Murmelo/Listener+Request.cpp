// Request parsing and reply writing: pure functions over bytes.

#include <algorithm>
#include <charconv>
#include <limits>

#include "Listener.h"
#include "Platform/Json.h"

namespace murmelo {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Every character allowed by `ok` or part of a well-formed percent escape.
template <class Ok>
bool validComponent(std::string_view s, Ok ok) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!ok(s[i])) {
      return false;
    }
  }
  return true;
}

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// The target as an RFC 3986 URI reference (origin form or absolute form).
// Nothing when it does not parse, or when a decoded part is not UTF-8.
std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rest = target;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!validComponent(fragment, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }

  // An optional scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  bool hasScheme = false;
  if (!rest.empty() && isAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
  }
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    const std::string_view after = rest.substr(2);
    const size_t slash = after.find('/');
    const std::string_view authority = after.substr(0, slash);
    if (!validComponent(authority, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']'; }))
      return std::nullopt;
    path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  } else if (!hasScheme && !path.empty() && path[0] != '/') {
    // A relative path's first segment cannot hold a colon.
    const std::string_view first = path.substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!validComponent(path, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;

  Target out;
  auto decodedPath = percentDecode(path);
  if (!decodedPath) return std::nullopt;
  out.path = std::move(*decodedPath);
  if (query) {
    if (!validComponent(*query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    std::string_view items = *query;
    while (!items.empty()) {
      const size_t amp = items.find('&');
      const std::string_view item = items.substr(0, amp);
      items = amp == std::string_view::npos ? std::string_view() : items.substr(amp + 1);
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      auto name = percentDecode(item.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecode(item.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      out.query[*name] = std::move(*value);
    }
  }
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "content-length": an optional sign and decimal digits that fit a signed
// 64-bit number, at most the body limit once read as unsigned.
std::optional<long long> bodyLength(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!isDigit(c)) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  if (magnitude > limit) return std::nullopt;
  // Read as unsigned, every negative number other than -0 is far too large.
  if (negative && magnitude != 0) return std::nullopt;
  if (magnitude > static_cast<unsigned long long>(kBodyLimit)) return std::nullopt;
  return static_cast<long long>(magnitude);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!platform::json::isValidUtf8(out)) return std::nullopt;
  return out;
}

Request::Parsed Request::parse(std::string_view bytes) {
  Parsed bad{Parsed::bad, {}, std::nullopt};
  Parsed more{Parsed::more, {}, std::nullopt};

  // 1. The terminator must end within the first 16 385 bytes: a buffer of
  // 16 384 bytes without it could still be completed by the next byte, and
  // no later byte can. Looking only there keeps the answer the same however
  // the stream was split into reads.
  const std::string_view window = bytes.substr(0, kHeadLimit + 1);
  const size_t end = window.find(kTerminator);
  if (end == std::string_view::npos) return bytes.size() <= kHeadLimit ? more : bad;

  // 2. The head as text: UTF-8, else Latin-1.
  const std::string_view rawHead = bytes.substr(0, end);
  const std::string head = platform::json::isValidUtf8(rawHead) ? std::string(rawHead) : latin1ToUtf8(rawHead);

  // 3. Lines end at CR LF only.
  std::vector<std::string_view> lines;
  {
    std::string_view rest = head;
    for (;;) {
      const size_t at = rest.find("\r\n");
      lines.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest = rest.substr(at + 2);
    }
  }

  // 4. The request line: words between single spaces, empty words dropped.
  std::vector<std::string_view> words;
  {
    std::string_view rest = lines[0];
    while (!rest.empty()) {
      const size_t at = rest.find(' ');
      const std::string_view word = rest.substr(0, at);
      if (!word.empty()) words.push_back(word);
      if (at == std::string_view::npos) break;
      rest = rest.substr(at + 1);
    }
  }
  if (words.size() < 2) return bad;

  Request request;
  request.method = std::string(words[0]);
  const std::string_view target = words[1];

  // 5. Headers: name before the first colon, lower-cased as it is; the value trimmed.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[lowerAscii(lines[i].substr(0, colon))] = std::string(trimSpaceTab(lines[i].substr(colon + 1)));
  }

  // 6. Body length.
  auto announced = request.headers.find("content-length");
  auto length = bodyLength(announced == request.headers.end() ? std::string_view("0") : std::string_view(announced->second));
  if (!length) return bad;

  // 7. Body completeness; bytes past the announced length are dropped.
  const size_t bodyStart = end + kTerminator.size();
  const size_t received = bytes.size() - bodyStart;
  if (received < static_cast<size_t>(*length)) {
    more.announced = static_cast<size_t>(*length);
    return more;
  }
  request.body = std::string(bytes.substr(bodyStart, static_cast<size_t>(*length)));

  // 8. The target; one that does not parse is taken literally up to its "?".
  if (auto parsed = parseTarget(target)) {
    request.path = std::move(parsed->path);
    request.query = std::move(parsed->query);
  } else {
    request.path = std::string(target.substr(0, target.find('?')));
  }
  return {Parsed::some, std::move(request), std::nullopt};
}

std::string Listener::message(int status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += status == 200 ? " OK" : " Error";
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

std::string Listener::replyBody(const platform::json::Value& dictionary) {
  try {
    return platform::json::compact(dictionary);
  } catch (...) {
    return "{}";
  }
}

}  // namespace murmelo
