/*
 * Fills a folder with demo data: a vocabulary file and a history database with several weeks of
 * dictations. The JSON sample is located and decoded once per process, then handed to the longer
 * `write`, which also takes the current time, so its dates follow from its arguments. That
 * function checks the whole sample before it touches the disk, then replaces the old files and
 * adds the entries. It returns 0 when done and 1 after printing a reason on standard output.
 */
#include "Seed.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Platform/Files.h"
#include "Platform/Json.h"

namespace murmelo::Seed {

namespace {

using Json = platform::json::Value;

// Appends as it goes, so `out` may hold part of the list when this returns false; `decode` then
// discards the whole sample.
bool strings(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// The pointer leads into `o`, so the parsed document must outlive it.
const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

// All or nothing: one missing member or wrong type anywhere gives no sample at all, while unknown
// members are ignored.
std::optional<Sample> decode(const std::string& text) {
  bool ok = false;
  Json v = platform::json::parse(text, &ok);
  if (!ok || !v.is_object()) return std::nullopt;
  const Json *query = member(v, "query"), *words = member(v, "words"), *replacements = member(v, "replacements"),
             *lines = member(v, "lines"), *today = member(v, "today");
  if (!query || !words || !replacements || !lines || !today) return std::nullopt;
  Sample s;
  if (!query->is_string()) return std::nullopt;
  s.query = query->get<std::string>();
  if (!strings(*words, s.words) || !replacements->is_array() || !lines->is_array() || !today->is_array())
    return std::nullopt;
  for (const auto& r : *replacements) {
    if (!r.is_object()) return std::nullopt;
    const Json *from = member(r, "from"), *to = member(r, "to");
    if (!from || !to || !from->is_string() || !to->is_string()) return std::nullopt;
    s.replacements.push_back({from->get<std::string>(), to->get<std::string>()});
  }
  for (const auto& l : *lines) {
    std::vector<std::string> line;
    if (!strings(l, line)) return std::nullopt;
    s.lines.push_back(std::move(line));
  }
  for (const auto& t : *today) {
    if (!t.is_object()) return std::nullopt;
    const Json *tt = member(t, "text"), *app = member(t, "app"), *talk = member(t, "talk"), *wait = member(t, "wait"),
               *h = member(t, "h"), *m = member(t, "m");
    if (!tt || !app || !talk || !wait || !h || !m) return std::nullopt;
    // Talk and wait may be fractions, but hour and minute must be integers: an "h" of 9.5 rejects
    // the whole sample.
    if (!tt->is_string() || !app->is_string() || !talk->is_number() || !wait->is_number() ||
        !h->is_number_integer() || !m->is_number_integer())
      return std::nullopt;
    s.today.push_back({tt->get<std::string>(), app->get<std::string>(), talk->get<double>(), wait->get<double>(),
                       h->get<long long>(), m->get<long long>()});
  }
  return s;
}

const std::optional<Sample>& sample() {
  // The static is initialised on the first call, so a later change to the file or the variable has
  // no effect in this process. An existing sample.json in the bundle wins over the variable.
  static const std::optional<Sample> value = []() -> std::optional<Sample> {
    std::filesystem::path file;
    if (auto share = platform::bundleShare(); !share.empty() && std::filesystem::exists(share / "sample.json"))
      file = share / "sample.json";
    else if (const char* env = std::getenv("MURMELO_SAMPLE"))
      file = env;
    else
      return std::nullopt;
    auto text = platform::readFile(file, 16u << 20);
    if (!text) return std::nullopt;
    return decode(*text);
  }();
  return value;
}

int write(const std::filesystem::path& directory) { return write(directory, sample(), platform::clock().wall()); }

namespace {

// Local midnight of the day `now` falls on, moved by `days` calendar days.
Date midnightPlusDays(Date now, int days) {
  using namespace std::chrono;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The day may leave the month's range, since mktime carries it over: 3 March moved by -5 gives
  // day -2, which is 26 February in a common year. Subtracting multiples of 24 hours would miss
  // midnight across a clock change.
  tm.tm_mday += days;
  // Lets mktime work out daylight saving for the new day; the flag of `now` may not apply there.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// `base` moved by h hours and m minutes; nothing when that time is past what a Date holds.
std::optional<Date> offsetBy(Date base, long long h, long long m) {
  using std::chrono::duration_cast;
  using std::chrono::minutes;
  long long offset = 0;
  // The builtins return true on overflow, so huge hours are refused before they are used. An hour
  // of 25 and a minute of -30 give 1470 minutes, half past midnight on the next day.
  if (__builtin_mul_overflow(h, 60LL, &offset) || __builtin_add_overflow(offset, m, &offset)) return std::nullopt;
  const long long from = duration_cast<minutes>(base.time_since_epoch()).count();
  // One minute is held back at each end, because converting to whole minutes cuts off a remainder
  // that `base` may still carry.
  const long long latest = duration_cast<minutes>(Date::duration::max()).count() - 1;
  const long long earliest = duration_cast<minutes>(Date::duration::min()).count() + 1;
  // Compares against the room left on each side; adding `offset` to `from` first could itself
  // overflow.
  if (offset > latest - from || offset < earliest - from) return std::nullopt;
  return base + minutes(offset);
}

}  // namespace

int write(const std::filesystem::path& directory, const std::optional<Sample>& s, Date now) {
  if (!s) {
    std::fputs("seed: this build has no sample data\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  // Refuse what cannot make a history before touching anything.
  if (s->lines.empty()) {
    std::fputs("seed: the sample data has no dictation lines\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  for (const auto& line : s->lines) {
    // The loop below reads line[0] and line[1] without checking; further strings in a line are
    // ignored.
    if (line.size() < 2) {
      std::fputs("seed: every line of the sample data needs a text and an application\n", stdout);
      std::fflush(stdout);
      return 1;
    }
  }
  // An hour of 25 or a minute of -30 is only a later or earlier time; an
  // offset is refused only when the clock cannot hold the time it gives.
  const Date base = midnightPlusDays(now, 0);
  // Worked out before anything is written, so a bad time leaves the folder as it was. Entry i
  // belongs to item i of the sample's list.
  std::vector<Date> today;
  for (const auto& t : s->today) {
    auto at = offsetBy(base, t.h, t.m);
    if (!at) {
      std::fputs("seed: a \"today\" item of the sample data lies too far from today\n", stdout);
      std::fflush(stdout);
      return 1;
    }
    today.push_back(*at);
  }

  platform::makeDirectories(directory);
  Vocabulary vocabulary{s->words, s->replacements};
  platform::writeDirectly(directory / "vocabulary.json", vocabulary.encoded());

  const auto db = directory / "history.sqlite";
  // With an error code a failed removal doesn't throw, and a file that doesn't exist is no error.
  std::error_code ec;
  // The journal files belong to the old database; leaving them would corrupt the new one.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ec);

  std::unique_ptr<History> history;
  try {
    history = std::make_unique<History>(db);
  } catch (const std::exception& e) {
    std::printf("seed: %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }

  using namespace std::chrono;
  // Not zero, because empty lines were refused above; the modulo below depends on it.
  const size_t L = s->lines.size();
  int attempted = 0;
  // Starts with yesterday and goes back. 27 days of 8 entries would make 216, so the cap of 212
  // leaves the oldest day with 4.
  for (int d = 1; d <= 27 && attempted < 212; ++d) {
    const Date day = midnightPlusDays(now, -d);
    for (int j = 0; j <= 7 && attempted < 212; ++j) {
      const auto& line = s->lines[static_cast<size_t>(d + j) % L];
      // Each j has an hour of its own from 9 to 16, so times within a day don't collide. For d = 3
      // and j = 7 the minute is (21 + 77) % 60 = 38, which gives 16:38.
      const int minutes = 60 * (9 + j) + (7 * d + 11 * j) % 60;
      Dictation dictation;
      dictation.at = day + std::chrono::minutes(minutes);
      dictation.text = line[0];
      dictation.app = line[1];
      // Varies by position and not at random, so the same sample gives the same values: talk runs
      // from 2.5 to 7.5 and wait from 0.05 to 0.09.
      dictation.talk = 2.5 + (d + j) % 6;
      dictation.wait = 0.05 + ((d * j) % 5) / 100.0;
      try {
        history->add(dictation);
      } catch (const std::exception&) {
      }
      // Counts attempts, so an entry that could not be added still uses up its place under the
      // cap.
      ++attempted;
    }
  }
  // The sample's own items for today come on top of the 212 and use the times checked earlier.
  for (size_t i = 0; i < s->today.size(); ++i) {
    const auto& t = s->today[i];
    Dictation dictation;
    dictation.at = today[i];
    dictation.text = t.text;
    dictation.app = t.app;
    dictation.talk = t.talk;
    dictation.wait = t.wait;
    try {
      history->add(dictation);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace murmelo::Seed
