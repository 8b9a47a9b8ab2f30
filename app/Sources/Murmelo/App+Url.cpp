/*
 * Reads URL commands and decides what they ask for, without carrying anything out. parse() cuts
 * the text into a host and query items, decide() turns those into a Command or a refusal, and
 * fromHere() rewrites a relative file path before the URL goes to the running program. Percent
 * escapes are decoded after the text has been split, so an escaped "&" or "=" stays part of its
 * value. FileRuns::next() hands out queued files one at a time.
 */
#include "App+Url.h"

#include <filesystem>

#include "Platform/Json.h"

namespace murmelo::appurl {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%C3%A9" becomes the two bytes of one character, which is why UTF-8 is checked on the finished
// text and not escape by escape. A "+" stays a plus sign.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" has size 3
    // and goes on.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A decoded NUL or invalid UTF-8 is no text the program can use.
  if (out.find('\0') != std::string::npos || platform::json::validUtf8(out) != out) return std::nullopt;
  return out;
}

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Components> parse(const std::string& text) {
  if (text.empty() || text.size() > kMaxUrl) return std::nullopt;
  if (platform::json::validUtf8(text) != text) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return std::nullopt;

  std::string_view rest(text);
  // The fragment goes first, so a "?" or "&" behind the "#" is not taken for part of the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // An optional scheme: letters, then letters, digits, "+", "-", "." up to ":".
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    // What stands before the colon counts as a scheme only if every character fits. In "//host:80"
    // the slashes don't, so the colon of a port cuts nothing off.
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && schemeChar(rest[i], i == 0);
    if (scheme) rest = rest.substr(colon + 1);
  }

  Components c;
  std::string_view query;
  bool hasQuery = false;
  // The query is split off before the host is read, so a "/", "@" or ":" inside a value can't be
  // mistaken for part of the authority.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // The last "@" ends the user part: "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // A bracketed host has colons of its own, so it is kept whole with its brackets and whatever
    // follows "]" is dropped. Without a closing bracket the text is refused.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      authority = authority.substr(0, close + 1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      // A port may be empty but must otherwise be digits; it is checked and then thrown away.
      for (char d : authority.substr(colon + 1))
        if (d < '0' || d > '9') return std::nullopt;
      authority = authority.substr(0, colon);
    }
    auto host = decode(authority);
    if (!host) return std::nullopt;
    c.host = *host;
  }
  if (hasQuery) {
    size_t start = 0;
    for (;;) {
      // Empty pieces are kept as items: "a=1&&b" gives ("a", "1"), ("", "") and ("b", "").
      const size_t amp = query.find('&', start);
      std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      const size_t eq = piece.find('=');
      auto name = decode(piece.substr(0, eq));
      // Only the first "=" splits, so "a=b=c" has the value "b=c". One broken escape refuses the
      // whole URL.
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : decode(piece.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      c.query.emplace_back(*name, *value);
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return c;
}

std::optional<std::string> item(const Components& c, const std::string& name) {
  for (const auto& [key, value] : c.query)
    if (key == name) return value;
  return std::nullopt;
}

bool isPage(const std::string& raw) {
  for (const char* p : kPages)
    if (raw == p) return true;
  return false;
}

Decision decide(const Components& c, bool his, const std::string& cwd) {
  Decision d;
  d.host = c.host.value_or("");
  // The refusal comes before the host is compared with any command, but the host is already filled
  // in for the log line.
  if (!his) {
    d.refused = true;
    return d;
  }
  const std::string host = c.host.value_or("");
  if (host == "settings") {
    auto page = item(c, "page");
    d.command.kind = Command::settings;
    d.command.page = page && isPage(*page) ? *page : "History";
  } else if (host == "model") {
    // A missing or unknown id leaves the command at `nothing`.
    if (auto id = item(c, "id"))
      if (auto m = voiceModel(*id)) {
        d.command.kind = Command::model;
        d.command.voice = *m;
      }
  } else if (host == "login") {
    auto on = item(c, "on");
    d.command.kind = Command::login;
    // Only the exact value "0" turns it off; a missing "on" or any other value turns it on.
    d.command.on = !(on && *on == "0");
  } else if (host == "file") {
    if (auto path = item(c, "path")) {
      std::filesystem::path p(*path);
      // With cwd "/home/u", "../a.wav" becomes "/home/a.wav". The ".." is resolved on the text
      // alone, without asking the disk or following links.
      if (!p.is_absolute()) p = std::filesystem::path(cwd) / p;
      d.command.kind = Command::file;
      d.command.path = p.lexically_normal().string();
    }
  }
  return d;
}

std::string fromHere(const std::string& url, const std::string& cwd) {
  const auto c = parse(url);
  if (!c || c->host != "file") return url;
  const auto path = item(*c, "path");
  if (!path || path->empty() || std::filesystem::path(*path).is_absolute()) return url;
  const auto encode = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      // The slash stays plain to keep paths readable. "&", "=", "#" and "%" are escaped, so
      // parse() splits the new URL at the same places as the old one.
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
      if (plain) {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  };
  std::string out = "voxaro://file?";
  bool first = true, anchoredOne = false;
  for (const auto& [name, value] : c->query) {
    std::string v = value;
    // Only the first "path" is anchored, since item() reads the first one; later ones are passed
    // on with their values unchanged.
    if (name == "path" && !anchoredOne) {
      v = (std::filesystem::path(cwd) / value).lexically_normal().string();
      anchoredOne = true;
    }
    if (!first) out += '&';
    out += encode(name);
    out += '=';
    out += encode(v);
    first = false;
  }
  return out;
}

std::optional<std::string> FileRuns::next(bool engineReady, bool free) {
  if (running_ || waiting_.empty() || !engineReady || !free) return std::nullopt;
  // The file stays in running_ until finished() is called, and until then each call returns
  // nothing. A run whose end is not reported would hold up the queue.
  running_ = waiting_.front();
  waiting_.pop_front();
  return running_;
}

}  // namespace murmelo::appurl
