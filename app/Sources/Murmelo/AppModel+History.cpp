// The history shown, the vocabulary and its edits, and the project names.

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "AppModel.h"
#include "Texts.h"
#include "Cleanup.h"
#include "Platform/Json.h"

namespace murmelo {

// ---- day groups -----------------------------------------------------------------

namespace {

// Era, year and day of the year together name one calendar day, so two moments compare equal
// exactly when they fall on the same local day. The era is needed because year numbers start again
// with each era in some calendars a locale can bring.
struct DayKey {
  int32_t era = 0, year = 0, dayOfYear = 0;
  bool operator==(const DayKey&) const = default;
};

// Moves the calendar it is given to the moment asked about and leaves it there, so a caller that
// needs another time in it must set that time again. The day is read in the calendar's own time
// zone.
DayKey dayOf(icu::Calendar& calendar, UDate at) {
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(at, status);
  DayKey key;
  key.era = calendar.get(UCAL_ERA, status);
  key.year = calendar.get(UCAL_YEAR, status);
  key.dayOfYear = calendar.get(UCAL_DAY_OF_YEAR, status);
  return key;
}

// ICU counts time as a double of milliseconds since 1970; what is finer than a millisecond is cut
// off.
UDate toUDate(Date date) {
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

}  // namespace

// Goes through the results once and keeps their order. A result joins the last group or opens a
// new one, so the results must come sorted by time: today, yesterday, today would give two groups
// named "Today". An empty zone or locale means the system's own.
std::vector<DayGroup> dayGroups(const std::vector<Dictation>& results, Date now, const std::string& zone,
                                const std::string& locale) {
  std::vector<DayGroup> groups;
  if (results.empty()) return groups;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::TimeZone> tz(zone.empty() ? icu::TimeZone::createDefault()
                                                 : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  // The calendar takes ownership of the zone passed to it, hence the clone; the original is still
  // needed for the date format below.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(tz->clone(), loc, status));
  icu::SimpleDateFormat format(icu::UnicodeString(u"EEEE, MMM d"), loc, status);
  // Without a calendar or a format the days can't be told apart, so all results stay visible in
  // one group with an empty label.
  if (U_FAILURE(status) || !calendar) return {{"", results}};
  format.setTimeZone(*tz);

  const DayKey today = dayOf(*calendar, toUDate(now));
  calendar->setTime(toUDate(now), status);
  // Steps back one calendar day, not 24 hours. At 00:30 on the day after a 23-hour day, 24 hours
  // less would land at 23:30 two days back, and "Yesterday" would name the wrong day.
  calendar->add(UCAL_DATE, -1, status);
  const DayKey yesterday = dayOf(*calendar, calendar->getTime(status));

  for (const auto& d : results) {
    const UDate at = toUDate(d.at);
    const DayKey day = dayOf(*calendar, at);
    std::string label;
    if (day == today)
      label = "Today";
    else if (day == yesterday)
      label = "Yesterday";
    else {
      icu::UnicodeString text;
      format.format(at, text);
      text.toUTF8String(label);
    }
    if (groups.empty() || groups.back().label != label) groups.push_back({label, {}});
    groups.back().dictations.push_back(d);
  }
  return groups;
}

std::vector<DayGroup> AppModel::days() const { return dayGroups(results_, clock_.wall()); }

// ---- the history ------------------------------------------------------------------

void AppModel::refreshHistory() {
  if (!parts_.studio) {
    // The search and range are copied into the request, because the user may change both before
    // the answer comes; the copies then show whether the answer still fits.
    const std::string query = query_;
    const StatsRange range = statsRange_;
    // Read on the history's queue: a file held by another program must not hold the main thread.
    history_->list(query, 500, since(range, clock_.wall()),
                   [this, alive = weak(), &main = main_, query, range](History::Listing listing) {
                     // Until this post runs, the callback uses only its captures and the queue,
                     // since the model may be gone by now. Its members are touched on the main
                     // thread alone, after the lifetime check.
                     main.post([this, alive, query, range, listing = std::move(listing)]() mutable {
                       if (alive.expired()) return;
                       // Errors are handled before the check for an outdated search: whether the
                       // history can be read matters whatever was searched for.
                       if (!listing.error.empty()) {
                         // What is shown stays; the user learns why it is not fresh.
                         if (historyReadError_ != listing.error) {
                           // Logged and shown only when the text changes, so retries that meet the
                           // same error over and over don't fill the log.
                           historyReadError_ = listing.error;
                           if (onLog_) onLog_({{"event", "history"}, {"error", "can't read the history: " + listing.error}});
                           showHistoryNote();
                           retryHistoryLater();
                         }
                         return;
                       }
                       if (historyReadError_) {
                         historyReadError_.reset();
                         showHistoryNote();
                       }
                       // An answer for an older search: a later one is under way.
                       if (query != query_ || range != statsRange_) return;
                       publish(results_, std::move(listing.results), fields::results);
                       publish(total_, listing.total, fields::total);
                       publish(stats_, listing.stats, fields::stats);
                     });
                   });
    return;
  }
  const std::string query = query_;
  const StatsRange range = statsRange_;
  parts_.studio->history(query, since(range, clock_.wall()),
                         [this, gate = gate_, query, range](std::optional<StudioListing> listing) {
                           // On the client's thread, and only while the model lives.
                           std::lock_guard lock(gate->mutex);
                           // This path reaches the queue through the model itself, so the gate
                           // stays locked from the test until the post is made. With no listing,
                           // what is shown stays.
                           if (!listing || !gate->open) return;
                           main_.post([this, alive = weak(), query, range, listing = std::move(*listing)]() mutable {
                             // An answer for an older search: a later request is under way.
                             if (alive.expired() || query != query_ || range != statsRange_) return;
                             publish(results_, std::move(listing.results), fields::results);
                             publish(total_, listing.total, fields::total);
                             publish(stats_, Stats{listing.words, listing.talk, listing.apps}, fields::stats);
                           });
                         });
}

// Takes the store's own note, none meaning that it works again. It is kept apart from the read
// error, so that one clearing doesn't wipe out the other.
void AppModel::historyTold(std::optional<std::string> note) {
  if (note == historyStoreNote_) return;
  historyStoreNote_ = std::move(note);
  if (onLog_) {
    if (historyStoreNote_)
      onLog_({{"event", "history"}, {"error", *historyStoreNote_}});
    else
      onLog_({{"event", "history"}, {"note", "the history takes its rows again"}});
  }
  showHistoryNote();
  refreshHistory();
  retryHistoryLater();
}

// Joins both troubles into one note, the store's first; with neither set, the note is cleared.
void AppModel::showHistoryNote() {
  std::optional<std::string> note = historyStoreNote_;
  if (historyReadError_) {
    const std::string read = "The history can't be read just now (" + *historyReadError_ + ").";
    note = note ? *note + " " + read : read;
  }
  publish(historyNote_, std::move(note), fields::historyNote);
  updateStatus();
}

// Keeps at most one timer pending, however many callers ask. The chain ends once no rows wait, the
// last read worked and the history is open.
void AppModel::retryHistoryLater() {
  if (historyRetrying_) return;
  if (history_->waiting() == 0 && !historyReadError_ && history_->isOpen()) return;
  historyRetrying_ = true;
  main_.after(historyRetry, [this, alive = weak()] {
    if (alive.expired()) return;
    // Cleared before the work below, or the closing call would return at once and the retries
    // would stop after one round.
    historyRetrying_ = false;
    history_->retry();
    // The answer arrives later, so the error is still set when the next try is arranged. After a
    // read that works, one more round runs, finds nothing left to do and ends the chain.
    if (historyReadError_) refreshHistory();
    // The retry's own word comes back through historyTold; while rows still
    // wait, the next try is due in any case.
    retryHistoryLater();
  });
}

void AppModel::copy(const Dictation& dictation) {
  parts_.clipboard.copy(dictation.text);
  publish(copiedNote_, std::optional<std::string>(texts::copiedNote), fields::copiedNote);
  main_.after(2.0, [this, alive = weak()] {
    if (!alive.expired()) publish(copiedNote_, std::optional<std::string>(), fields::copiedNote);
  });
}

// ---- the vocabulary -----------------------------------------------------------------

void AppModel::refreshWords() {
  if (!parts_.studio) return;
  parts_.studio->words([this, gate = gate_](std::optional<StudioWords> words) {
    std::lock_guard lock(gate->mutex);
    // A failed request leaves the present words and projects alone, while an answer without a
    // project list empties the projects.
    if (!words || !gate->open) return;
    main_.post([this, alive = weak(), words = std::move(*words)]() mutable {
      if (alive.expired()) return;
      publish(vocabulary_, Vocabulary{std::move(words.words), std::move(words.replacements)}, fields::vocabulary);
      publish(projects_, words.projects.value_or(std::vector<std::string>{}), fields::projects);
    });
  });
}

// Stores the whole vocabulary as it stands, so callers publish their change first.
void AppModel::saveWords() {
  if (parts_.studio)
    parts_.studio->save(vocabulary_);
  else
    vocabulary_.save(files_.vocabulary);
}

void AppModel::addWord(const std::string& word) {
  // Only an exact match counts as a duplicate: "Murmelo" and "murmelo" can both be listed.
  if (std::find(vocabulary_.words.begin(), vocabulary_.words.end(), word) != vocabulary_.words.end()) return;
  auto next = vocabulary_;
  next.words.push_back(word);
  publish(vocabulary_, std::move(next), fields::vocabulary);
  saveWords();
}

void AppModel::addReplacement(const Replacement& replacement) {
  auto next = vocabulary_;
  next.replacements.push_back(replacement);
  publish(vocabulary_, std::move(next), fields::vocabulary);
  saveWords();
}

void AppModel::removeWord(const std::string& word) {
  auto next = vocabulary_;
  next.words.erase(std::remove(next.words.begin(), next.words.end(), word), next.words.end());
  publish(vocabulary_, std::move(next), fields::vocabulary);
  saveWords();
}

void AppModel::removeReplacement(const Replacement& replacement) {
  auto next = vocabulary_;
  // Takes out every equal entry, as adding a replacement doesn't check for duplicates.
  next.replacements.erase(std::remove(next.replacements.begin(), next.replacements.end(), replacement),
                          next.replacements.end());
  publish(vocabulary_, std::move(next), fields::vocabulary);
  saveWords();
}

// Returns an empty string on success, else the save error, with the vocabulary in use unchanged.
// It writes to the local file even where the other edits go to the Studio.
std::string AppModel::replaceVocabulary(Vocabulary vocabulary) {
  // Stored first: a peer told the save failed must not find the words in use.
  std::string error = vocabulary.save(files_.vocabulary);
  if (error.empty()) publish(vocabulary_, std::move(vocabulary), fields::vocabulary);
  return error;
}

// ---- project names ------------------------------------------------------------------

namespace {

// A name that looks like a project's: a capital or a number somewhere after
// its first character ("PhotoLab", "eShop", "Version2"; not "Garden").
bool looksLikeProject(const std::string& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  if (text.isEmpty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Fallback when no break iterator can be had: skip the first code point, which is one or two
  // UTF-16 units.
  int32_t start = U16_LENGTH(text.char32At(0));
  if (U_SUCCESS(status) && it) {
    it->setText(text);
    // Finds the end of the first character as a reader sees it. An "E" followed by a combining
    // accent is two units, so the search starts at 2. A name of one character leaves nothing to
    // search.
    int32_t next = it->following(0);
    start = next == icu::BreakIterator::DONE ? text.length() : next;
  }
  for (int32_t i = start; i < text.length();) {
    UChar32 c = text.char32At(i);
    // The numeric type covers more than the digits 0 to 9; "½" counts too.
    if (u_isUUppercase(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

}  // namespace

// No value means the body isn't a usable project list; an empty vector means it is one, but no
// name qualified. An item that isn't an object rejects the whole body, while an object without a
// text name is skipped: PhotoLab, Garden and a nameless object give just PhotoLab.
std::optional<std::vector<std::string>> projectNames(const std::string& body) {
  bool ok = false;
  auto value = platform::json::parse(platform::json::validUtf8(body), &ok);
  if (!ok || !value.is_object()) return std::nullopt;
  auto list = value.find("projects");
  if (list == value.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto name = item.find("name");
    if (name == item.end() || !name->is_string()) continue;
    auto text = name->get<std::string>();
    if (looksLikeProject(text)) names.push_back(std::move(text));
  }
  return uniqued(names);
}

void AppModel::refreshProjects() {
  if (!parts_.serving) return;
  parts_.http.get(files_.projectsURL, [this, alive = weak(), &main = main_](std::optional<std::string> body) {
    if (!body) return;
    auto names = projectNames(*body);
    if (!names) return;
    main.post([this, alive, names = std::move(*names)]() mutable {
      // An unchanged list isn't published again, and a failed or unusable answer never gets this
      // far, so the earlier names stay.
      if (alive.expired() || names == projects_) return;
      publish(projects_, std::move(names), fields::projects);
    });
  });
}

}  // namespace murmelo
