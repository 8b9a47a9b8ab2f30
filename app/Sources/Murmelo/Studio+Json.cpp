// The JSON forms of the remote-dictation payloads.

#include <cmath>

#include "Studio.h"

namespace murmelo {

using platform::json::Value;

// floor rounds toward minus infinity, so the fraction is never negative, even before 1970: a
// quarter second before the epoch is -1 plus 0.75, giving -0.25. Near 1.7e9 a double moves in
// steps of about 0.24 microseconds, so finer detail is lost.
double unixSeconds(Date date) {
  using namespace std::chrono;
  // Whole seconds and the fraction apart, so that a stored 0.25 stays 0.25.
  const auto whole = floor<seconds>(date);
  return static_cast<double>(whole.time_since_epoch().count()) + duration<double>(date - whole).count();
}

// Reverses unixSeconds for numbers that come from a payload. The range check has to come first,
// because converting an oversized or non-finite double to an integer is undefined.
std::optional<Date> fromUnixSeconds(double seconds) {
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
  using namespace std::chrono;
  // Whole seconds and the fraction apart: 1700000100.25 must not come back as …100.2499999.
  const double whole = std::floor(seconds);
  // 1700000100.25 gives 250000000 here. Rounding can reach a full 1000000000, as for 0.9999999999;
  // adding it as a duration then simply carries into the next second.
  const auto fraction = nanoseconds(std::llround((seconds - whole) * 1e9));
  return Date(duration_cast<system_clock::duration>(std::chrono::seconds(static_cast<long long>(whole)) + fraction));
}

namespace {

// Malformed text and valid JSON of another kind both come back as a non-object Value, so the
// decoders need just one is_object() test before they look up keys.
Value parseObject(std::string_view body) {
  bool ok = false;
  Value v = platform::json::parse(body, &ok);
  if (!ok || !v.is_object()) return Value();
  return v;
}

// A missing key, a null and a value of another type all give nothing; an empty string still counts
// as present.
std::optional<std::string> text(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whole numbers pass too: 3 is read as 3.0.
std::optional<double> number(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A JSON number without a fraction.
std::optional<long long> integer(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // A larger unsigned value would turn negative when read as long long.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > 9223372036854775807ull) return std::nullopt;
    return it->get<long long>();
  }
  const double d = it->get<double>();
  // 5.0 is read as 5, while 5.5 is refused. The bound stays below 2^63, about 9.22e18, so the cast
  // that follows can't overflow.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) return std::nullopt;
  return static_cast<long long>(d);
}

// One element that isn't a string rejects the whole list, so a caller never gets a silently
// shortened one.
std::optional<std::vector<std::string>> texts(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// "ready" must be a real JSON boolean; 1 or "true" makes the reply unreadable. Keys not looked up
// here are ignored.
std::optional<Studio::Hello> Studio::decodeHello(std::string_view body) {
  const Value v = parseObject(body);
  if (!v.is_object()) return std::nullopt;
  auto model = text(v, "model");
  auto ready = v.find("ready");
  if (!model || ready == v.end() || !ready->is_boolean()) return std::nullopt;
  return Hello{*model, ready->get<bool>()};
}

// All four keys are required, and one missing or mistyped key drops the whole payload rather than
// filling in a default.
std::optional<Studio::Said> Studio::decodeSaid(std::string_view body) {
  const Value v = parseObject(body);
  if (!v.is_object()) return std::nullopt;
  auto t = text(v, "text");
  auto raw = text(v, "raw");
  auto talk = number(v, "talk");
  auto wait = number(v, "wait");
  if (!t || !raw || !talk || !wait) return std::nullopt;
  return Said{*t, *raw, *talk, *wait};
}

std::optional<Studio::Words> Studio::decodeWords(std::string_view body) {
  // Millions of one-letter words would cost gigabytes as parsed values.
  if (!Vocabulary::mayFit(body)) return std::nullopt;
  const Value v = parseObject(body);
  if (!v.is_object()) return std::nullopt;
  auto words = v.find("words");
  auto replacements = v.find("replacements");
  // "words" isn't tested for being an array here because texts() does that below.
  if (words == v.end() || replacements == v.end() || !replacements->is_array()) return std::nullopt;
  Words out;
  auto w = texts(*words);
  if (!w) return std::nullopt;
  out.words = std::move(*w);
  for (const auto& r : *replacements) {
    if (!r.is_object()) return std::nullopt;
    auto from = text(r, "from");
    auto to = text(r, "to");
    if (!from || !to) return std::nullopt;
    out.replacements.push_back({*from, *to});
  }
  // A "projects" of the wrong shape makes the whole payload unreadable, as
  // any other malformed key does.
  if (auto p = v.find("projects"); p != v.end() && !p->is_null()) {
    // Absent or null leaves projects unset, while [] sets an empty list. json(Words) keeps that
    // difference by writing the key only when projects is set.
    auto projects = texts(*p);
    if (!projects) return std::nullopt;
    out.projects = std::move(*projects);
  }
  return out;
}

// Reads one history row for decodeListing, the counterpart of json(Dictation). Either every field
// is usable or there is no row.
std::optional<Dictation> Studio::dictation(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  Dictation d;
  // A row without an id, or with a null one, is accepted and keeps d.id unset. An id that is
  // present must be whole: 7 and 7.0 both give 7, but "7" rejects the row.
  if (auto id = v.find("id"); id != v.end() && !id->is_null()) {
    auto n = integer(v, "id");
    if (!n) return std::nullopt;
    d.id = *n;
  }
  auto at = number(v, "at");
  auto t = text(v, "text");
  auto app = text(v, "app");
  auto talk = number(v, "talk");
  auto wait = number(v, "wait");
  if (!at || !t || !app || !talk || !wait) return std::nullopt;
  // A number can be valid JSON and still lie outside what the clock holds, which rejects the row
  // too.
  auto date = fromUnixSeconds(*at);
  if (!date) return std::nullopt;
  d.at = *date;
  d.text = *t;
  d.app = *app;
  d.talk = *talk;
  d.wait = *wait;
  return d;
}

// A single unreadable row fails the whole listing, so the totals are never shown beside rows that
// were quietly dropped.
std::optional<Studio::Listing> Studio::decodeListing(std::string_view body) {
  const Value v = parseObject(body);
  if (!v.is_object()) return std::nullopt;
  auto results = v.find("results");
  auto total = integer(v, "total");
  auto words = integer(v, "words");
  auto talk = number(v, "talk");
  auto apps = integer(v, "apps");
  if (results == v.end() || !results->is_array() || !total || !words || !talk || !apps) return std::nullopt;
  Listing out;
  for (const auto& r : *results) {
    auto d = dictation(r);
    if (!d) return std::nullopt;
    out.results.push_back(std::move(*d));
  }
  out.total = *total;
  out.words = *words;
  out.talk = *talk;
  out.apps = *apps;
  return out;
}

Value Studio::json(const Words& words) {
  Value replacements = Value::array();
  for (const auto& r : words.replacements) replacements.push_back({{"from", r.from}, {"to", r.to}});
  // "words" starts as an empty array so that a vocabulary without words is still written as [],
  // which decodeWords requires.
  Value out = {{"words", Value::array()}, {"replacements", replacements}};
  for (const auto& w : words.words) out["words"].push_back(w);
  if (words.projects) {
    out["projects"] = Value::array();
    for (const auto& p : *words.projects) out["projects"].push_back(p);
  }
  return out;
}

namespace {

// JSON has no infinity or NaN; a stored row may hold them, and one such row
// must not make the whole reply unwritable.
double finite(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

// An unset id is left out instead of written as null; dictation() reads both the same way.
Value Studio::json(const Dictation& d) {
  Value out = {{"at", unixSeconds(d.at)}, {"text", d.text}, {"app", d.app}, {"talk", finite(d.talk)}, {"wait", finite(d.wait)}};
  if (d.id) out["id"] = *d.id;
  return out;
}

// Each row goes through json(Dictation), so its times are made finite there; the summed talk needs
// the same treatment here, since decodeListing accepts nothing but a number for it.
Value Studio::json(const Listing& listing) {
  Value results = Value::array();
  for (const auto& d : listing.results) results.push_back(json(d));
  return {{"results", results},
          {"total", listing.total},
          {"words", listing.words},
          {"talk", finite(listing.talk)},
          {"apps", listing.apps}};
}

}  // namespace murmelo
