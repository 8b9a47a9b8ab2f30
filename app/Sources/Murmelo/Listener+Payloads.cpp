// The server's payload readers: pure functions over outside bytes, kept
// apart from the routes so that they can be fuzzed on their own.

#include <charconv>
#include <cmath>

#include "Listener.h"
#include "Platform/Format.h"
#include "Studio.h"

namespace murmelo {

using platform::json::Value;

namespace {

// "YYYY-MM-DDTHH:MM:SS" and "Z" or "+HH:MM"/"-HH:MM"; no fractions. The form
// only: whether the digits make a date is the parser's question.
bool awayForm(std::string_view text) {
  if (text.size() != 20 && text.size() != 25) return false;
  static constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  if (text.size() == 20) return text[19] == 'Z';
  if (text[19] != '+' && text[19] != '-') return false;
  if (text[22] != ':') return false;
  for (size_t i : {20u, 21u, 23u, 24u})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A duration the phone measured: a number of seconds out of range (a clock
// that stepped back gives -0.01) is an unknown one.
double awayDuration(const Value& v) {
  const double seconds = v.get<double>();
  return isDuration(seconds) ? seconds : 0;
}

}  // namespace

std::optional<Date> Listener::awayDate(std::string_view text) {
  if (!awayForm(text)) return std::nullopt;
  auto date = platform::format::parseIso8601(text);
  // Only what the store writes and reads back is a date here.
  if (!date || !parseStoredDate(storedDate(*date))) return std::nullopt;
  return date;
}

std::optional<std::vector<Away>> Listener::decodeAway(std::string_view body, size_t* dropped, std::string* tooLarge) {
  if (dropped) *dropped = 0;
  const auto refuse = [&](std::string why) -> std::optional<std::vector<Away>> {
    if (tooLarge) *tooLarge = std::move(why);
    return std::nullopt;
  };
  const std::string entries = "more than " + std::to_string(kMaxAwayEntries) + " entries";
  if (body.size() > kMaxAwayBytes) return refuse("more than " + std::to_string(kMaxAwayBytes) + " bytes");
  // Parsed values cost many times their text: a body of tiny elements is
  // refused on its commas, before one is built. An entry has five members:
  // four commas inside it and one after it.
  if (platform::json::separators(body) > 5 * kMaxAwayEntries + 16) return refuse(entries);
  bool ok = false;
  const Value v = platform::json::parse(body, &ok);
  if (!ok || !v.is_array()) return std::nullopt;
  if (v.size() > kMaxAwayEntries) return refuse(entries);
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
    if (text->get_ref<const std::string&>().size() + device->get_ref<const std::string&>().size() > kMaxAwayEntryBytes)
      return refuse("an entry of more than " + std::to_string(kMaxAwayEntryBytes) + " bytes of text");
    const auto& when = at->get_ref<const std::string&>();
    if (!awayForm(when)) return std::nullopt;
    auto date = awayDate(when);
    if (!date) {
      // One entry the store cannot date must not keep the rest out for good.
      if (dropped) ++*dropped;
      continue;
    }
    out.push_back({*date, text->get<std::string>(), awayDuration(*talk), awayDuration(*wait), device->get<std::string>()});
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
