// The server's payload readers: pure functions over outside bytes, kept
// apart from the routes so that they can be fuzzed on their own.

#include <charconv>
#include <cmath>

#include "Listener.h"
#include "Platform/Format.h"
#include "Studio.h"

namespace murmelo {

using platform::json::Value;

std::optional<Date> Listener::awayDate(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" and "Z" or "+HH:MM"/"-HH:MM"; no fractions.
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  if (text[10] != 'T') return std::nullopt;
  if (text.size() == 20 && text[19] != 'Z') return std::nullopt;
  if (text.size() == 25) {
    if (text[19] != '+' && text[19] != '-') return std::nullopt;
    if (text[22] != ':') return std::nullopt;
    for (size_t i : {20u, 21u, 23u, 24u})
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return platform::format::parseIso8601(text);
}

std::optional<std::vector<Away>> Listener::decodeAway(std::string_view body) {
  bool ok = false;
  const Value v = platform::json::parse(body, &ok);
  if (!ok || !v.is_array()) return std::nullopt;
  std::vector<Away> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_object()) return std::nullopt;
    auto at = e.find("at");
    auto text = e.find("text");
    auto talk = e.find("talk");
    auto wait = e.find("wait");
    auto device = e.find("device");
    if (at == e.end() || text == e.end() || talk == e.end() || wait == e.end() || device == e.end()) return std::nullopt;
    if (!at->is_string() || !text->is_string() || !talk->is_number() || !wait->is_number() || !device->is_string())
      return std::nullopt;
    auto date = awayDate(at->get_ref<const std::string&>());
    if (!date || !isDuration(talk->get<double>()) || !isDuration(wait->get<double>())) return std::nullopt;
    out.push_back({*date, text->get<std::string>(), talk->get<double>(), wait->get<double>(), device->get<std::string>()});
  }
  return out;
}

std::optional<Date> Listener::sinceDate(const Request& request) {
  auto it = request.query.find("since");
  if (it == request.query.end()) return std::nullopt;
  std::string_view text = it->second;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto seconds = platform::format::decimalNumber(text);
  if (!seconds) return std::nullopt;
  // Far past or far future: the statistics are all of them, or none.
  return fromUnixSeconds(std::clamp(*seconds, -9.0e9, 9.0e9));
}

}  // namespace murmelo
