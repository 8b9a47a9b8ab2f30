/*
 * Keeps dictations in an SQLite database with a full-text index, and works out word counts, speeds
 * and search patterns. Database work runs as jobs on queue_; the methods ending in Now, like
 * flush(), tell() and openOrRecover(), take no lock and rely on being called from such a job. A
 * history made with a note callback opens in the background: until db_ is set, dictations given to
 * the asynchronous add() collect in pending_, and flush() writes them once it can.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <sqlite3.h>
#include <type_traits>

#include "Platform/Files.h"
#include "Platform/Format.h"
#include "Platform/Sqlite.h"
#include "Store.h"

namespace murmelo {

using platform::sqlite::Database;
using platform::sqlite::Error;
using platform::sqlite::Statement;

// ---- dates -----------------------------------------------------------------

std::string storedDate(Date date) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the milliseconds at 0 to 999 before 1970 too: 1
  // ms before the epoch becomes second -1 plus 999 ms, stored as 1969-12-31 23:59:59.999. With
  // four-digit years the fixed-width UTC text sorts in time order, which the ORDER BY and the date
  // test in the queries below depend on.
  const auto ms = floor<milliseconds>(date);
  const auto secs = floor<seconds>(ms);
  const int millis = static_cast<int>((ms - secs).count());
  std::time_t t = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buffer;
}

std::optional<Date> parseStoredDate(const std::string& text) {
  int y, mo, d, h, mi, s, ms = 0;
  char tail = 0;
  // The count tells the forms apart: 7 with milliseconds, 6 without them, and 8 when a character
  // follows the milliseconds, which is refused.
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail);
  if (n != 6 && n != 7) return std::nullopt;
  if (ms < 0) return std::nullopt;
  return platform::format::civilDate(y, mo, d, h, mi, s, ms * 1000000LL);
}

// ---- statistics ------------------------------------------------------------

long long Stats::wpm() const {
  // Written so that a NaN talk time gives 0, as zero and negative ones do. 120 words in 90 s give
  // 120 / 1.5 = 80.
  if (!(talk > 0)) return 0;
  const double value = std::round(static_cast<double>(words) / (talk / 60.0));
  // A tiny talk time must not overflow the integer.
  if (!std::isfinite(value) || value >= 9.2e18) return std::numeric_limits<long long>::max();
  return static_cast<long long>(value);
}

double Stats::saved() const {
  // The time the words would take at 40 a minute, less the time spoken: 120 words in 90 s give 180
  // - 90 = 90 s. Slower talk gives 0, not a negative saving.
  const double s = static_cast<double>(words) / 40.0 * 60.0 - talk;
  return s > 0 ? s : 0;
}

const char* rawValue(StatsRange range) {
  switch (range) {
    case StatsRange::all: return "All time";
    case StatsRange::week: return "Last 7 days";
    case StatsRange::today: return "Today";
  }
  return "All time";
}

std::optional<StatsRange> statsRange(const std::string& raw) {
  for (auto r : allStatsRanges)
    if (raw == rawValue(r)) return r;
  return std::nullopt;
}

std::optional<Date> since(StatsRange range, Date now) {
  using namespace std::chrono;
  if (range == StatsRange::all) return std::nullopt;
  const auto secs = floor<seconds>(now);
  const auto fraction = now - secs;
  std::time_t t = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  if (range == StatsRange::week) {
    // Seven calendar days back at the same wall-clock time, across a change of daylight saving too.
    tm.tm_mday -= 7;
    // mktime carries a day below 1 into the month before (the 3rd becomes -4), and -1 makes it
    // work out daylight saving for the new date instead of keeping today's.
    tm.tm_isdst = -1;
    std::time_t back = std::mktime(&tm);
    return Date(system_clock::from_time_t(back)) + duration_cast<system_clock::duration>(fraction);
  }
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return Date(system_clock::from_time_t(std::mktime(&tm)));
}

std::optional<Date> since(StatsRange range) { return since(range, platform::clock().wall()); }

// Counts the starts of runs of non-space characters, so " one  two " gives 2 and an empty text 0.
// A byte sequence that is not valid UTF-8 comes out of U8_NEXT as a negative value and counts as
// part of a word.
long long countWords(const std::string& text) {
  long long words = 0;
  bool inWord = false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

// ---- search pattern ---------------------------------------------------------

std::optional<std::string> searchPattern(const std::string& query) {
  // The rules of FTS5's "ascii" tokenizer: ASCII letters and digits and every
  // non-ASCII byte make tokens, every other ASCII character separates them,
  // ASCII letters are folded to lower case. Nothing else reaches the pattern,
  // so the query can never carry FTS5 syntax of its own.
  std::vector<std::string> tokens;
  // "Foo-bar OR" becomes "foo* bar* or*", which asks for rows with words that start with each of
  // the three. Folding matters for the syntax too: FTS5 knows its operators only in capitals.
  std::string current;
  for (unsigned char c : query) {
    const bool token = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (token) {
      current += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  if (tokens.empty()) return std::nullopt;
  std::string pattern;
  for (const auto& t : tokens) {
    if (!pattern.empty()) pattern += ' ';
    pattern += t;
    pattern += '*';
  }
  return pattern;
}

// ---- the database ------------------------------------------------------------

namespace {

// The index keeps no copy of the text (content='dictation'), so the triggers have to mirror each
// change of the table. FTS5 needs the old text to take a row out, which is why an update is a
// delete with the old values and then an insert. This runs only while 'v1' is not in migrations,
// so a change here does not reach existing histories.
const char* kMigrationV1 = R"SQL(
CREATE TABLE "dictation" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "at" DATETIME NOT NULL,
  "text" TEXT NOT NULL,
  "app" TEXT NOT NULL,
  "talk" DOUBLE NOT NULL,
  "wait" DOUBLE NOT NULL
);
CREATE INDEX "dictation_on_at" ON "dictation"("at");
CREATE VIRTUAL TABLE "dictation_fts" USING fts5(text, content='dictation', content_rowid='id', tokenize='unicode61');
CREATE TRIGGER "dictation_fts_ai" AFTER INSERT ON "dictation" BEGIN
  INSERT INTO "dictation_fts"(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER "dictation_fts_ad" AFTER DELETE ON "dictation" BEGIN
  INSERT INTO "dictation_fts"("dictation_fts", rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER "dictation_fts_au" AFTER UPDATE ON "dictation" BEGIN
  INSERT INTO "dictation_fts"("dictation_fts", rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO "dictation_fts"(rowid, text) VALUES (new.id, new.text);
END;
INSERT INTO "dictation_fts"("dictation_fts") VALUES ('rebuild');
)SQL";

std::string describe(const fs::path& file, const std::exception& e) {
  return "can't open the history at " + file.string() + ": " + e.what();
}

Dictation decode(const Statement& row, const int cols[6]) {
  Dictation d;
  if (!row.isNull(cols[0])) d.id = row.integer(cols[0]);
  // A date that does not parse fails the whole read instead of dropping the row in silence.
  auto at = parseStoredDate(row.text(cols[1]));
  if (!at) throw Error(20 /* SQLITE_MISMATCH */, "a stored date does not read: " + row.text(cols[1]));
  d.at = *at;
  d.text = row.text(cols[2]);
  d.app = row.text(cols[3]);
  d.talk = row.real(cols[4]);
  d.wait = row.real(cols[5]);
  return d;
}

std::vector<Dictation> decodeAll(Statement& st) {
  std::vector<Dictation> out;
  int cols[6];
  bool haveCols = false;
  while (st.step()) {
    // The queries select *, so the positions are looked up by name, once, on the first row.
    if (!haveCols) {
      const char* names[] = {"id", "at", "text", "app", "talk", "wait"};
      for (int i = 0; i < 6; ++i) cols[i] = st.column(names[i]);
      haveCols = true;
    }
    out.push_back(decode(st, cols));
  }
  return out;
}

}  // namespace

// Opens the file, brings its schema up to date and sets db_, or throws and leaves db_ as it was. A
// database Error passes unchanged, since openOrRecover() tells a lock from damage by it; other
// failures become HistoryError. firstWait holds for the opening only, busyWait for the work after
// it.
void History::openNow(double firstWait, bool check) {
  const fs::path dir = file_.parent_path();
  if (!dir.empty() && !platform::makeDirectories(dir))
    throw HistoryError("can't create the folder " + dir.string() + " for the history");
  std::error_code ec;
  const bool existed = fs::exists(file_, ec);
  try {
    auto db = std::make_unique<Database>(file_.string());
    db->setBusyWait(firstWait, &closing_);
    // A history the program creates is the user's alone.
    if (!existed) fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, ec);
    db->exec(R"(CREATE TABLE IF NOT EXISTS "migrations" ("identifier" TEXT NOT NULL PRIMARY KEY))");
    auto applied = db->prepare(R"(SELECT 1 FROM "migrations" WHERE "identifier" = 'v1')");
    if (!applied.step()) {
      // Schema and marker go in together: a schema without its marker would be created again at
      // the next start and fail on the existing table.
      db->transaction([&] {
        db->exec(kMigrationV1);
        db->exec(R"(INSERT INTO "migrations" ("identifier") VALUES ('v1'))");
      });
    }
    if (check) {
      // A cut or scrambled file may open and still be unreadable inside.
      auto result = db->prepare("PRAGMA quick_check(1)");
      if (result.step() && result.text(0) != "ok") throw Error(SQLITE_CORRUPT, "SQLite finds it damaged: " + result.text(0));
    }
    db->setBusyWait(busyWait, &closing_);
    auto scratch = std::make_unique<Database>(":memory:");
    scratch->exec("CREATE VIRTUAL TABLE probe USING fts5(text)");
    // Set only after the last step that may fail, because the other methods take a set db_ to mean
    // that the history is ready.
    db_ = std::move(db);
    scratch_ = std::move(scratch);
    open_ = true;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw HistoryError(describe(file_, e));
  }
}

History::History(const fs::path& file) : file_(file), queue_(std::make_unique<platform::SerialQueue>("history")) {
  std::exception_ptr failure;
  queue_->sync([&] {
    try {
      openNow(busyWait, false);
    } catch (const Error& e) {
      failure = std::make_exception_ptr(HistoryError(describe(file_, e)));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

namespace {

// What cannot be a history, so that a new one must take its place: not a
// database, a damaged one, or something other than a file.
bool isDamage(const Error& e) {
  // The low byte is the primary code, so extended codes match too: 267 (SQLITE_CORRUPT_VTAB) &
  // 0xff is 11, SQLITE_CORRUPT.
  const int primary = e.code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT;
}

}  // namespace

History::History(const fs::path& file, Note note)
    : file_(file), note_(std::move(note)), opening_(true), queue_(std::make_unique<platform::SerialQueue>("history")) {
  queue_->async([this] { openOrRecover(); });
}

// A lock repeats the loop until it goes or closing_ is set. Damage moves the file aside and starts
// a new one, once per call: if that one is damaged too, moved ends the loop. Other failures return
// with opening_ still true, so that a later retry() starts over.
void History::openOrRecover() {
  if (!opening_) return;
  const std::string where = file_.string();
  bool moved = false;
  for (int tries = 0; !closing_; ++tries) {
    // A folder (or a FIFO, a device) where the file should be is no history either.
    std::string damage;
    if (platform::isNotAFile(file_)) {
      damage = "it is not a file";
    } else {
      try {
        // The first try does not wait, so that a lock is told at once.
        openNow(tries == 0 ? 0 : busyWait, true);
      } catch (const Error& e) {
        if (isLocked(e)) {
          if (openNote_.empty())
            openNote_ = "The history is locked by another program; Voxaro waits for it, and keeps new dictations until then.";
          tell();
          continue;  // the busy wait above already waited; try again
        }
        if (isDamage(e)) damage = e.what();
        else openNote_ = "The history at " + where + " can't be opened: " + e.what() + ". New dictations are kept until it can.";
      } catch (const std::exception& e) {
        openNote_ = "The history at " + where + " can't be opened: " + e.what() + ". New dictations are kept until it can.";
      }
    }
    if (db_) {
      opening_ = false;
      // Not the note of a lock or an error: those are over. A move stays said for the run.
      if (openNote_.find("was moved to") == std::string::npos) openNote_.clear();
      // Writes what was added before the history opened. With nothing pending flush() may say
      // nothing, so the tell() after it is what withdraws an old lock note.
      flush();
      tell();
      return;
    }
    if (damage.empty() || moved) {
      // Not to be mended by moving it: wait for retry().
      tell();
      return;
    }
    std::string why;
    if (auto aside = platform::moveAside(file_, "damaged", &why)) {
      moved = true;
      openNote_ = "The history at " + where + " could not be read (" + damage + "); it was moved to " +
                  aside->string() + " and a new history was started.";
    } else {
      openNote_ = "The history at " + where + " could not be read (" + damage + ") nor moved aside (" + why +
                  "). New dictations are kept until it can be opened.";
      tell();
      return;
    }
  }
}

History::~History() {
  // Has to come before the reset: a job still looping on a locked file ends only when it sees the
  // flag.
  closing_ = true;
  queue_.reset();  // runs what is queued, then joins
}

// Runs work on the queue and waits for its result. Exceptions are caught there and thrown again
// here as HistoryError, so the SQLite code is lost and only the text remains. For a void result a
// bool fills the optional.
template <class F>
auto History::onQueue(F&& work) {
  using R = decltype(work());
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  queue_->sync([&] {
    try {
      if (!db_) throw HistoryError("the history is not open");
      if constexpr (std::is_void_v<R>) {
        work();
        out = true;
      } else {
        out = work();
      }
    } catch (const std::exception& e) {
      failure = std::make_exception_ptr(HistoryError(e.what()));
    }
  });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

void History::addNow(const std::vector<Dictation>& rows) {
  // One transaction for the batch, so that flush() can keep or clear pending_ as a whole.
  db_->transaction([&] {
    auto st = db_->prepare(R"(INSERT INTO "dictation" ("id", "at", "text", "app", "talk", "wait") VALUES (?, ?, ?, ?, ?, ?))");
    for (const auto& d : rows) {
      st.reset();
      st.bind(1, d.id ? platform::sqlite::Value(*d.id) : platform::sqlite::Value(nullptr));
      st.bind(2, storedDate(d.at)).bind(3, d.text).bind(4, d.app).bind(5, d.talk).bind(6, d.wait);
      st.step();
    }
  });
}

void History::add(const Dictation& d) {
  onQueue([&] { addNow({d}); });
}

void History::addAll(const std::vector<Dictation>& rows) {
  onQueue([&] { addNow(rows); });
}

long long History::count() {
  return onQueue([&] { return countNow(); });
}

std::vector<Dictation> History::search(const std::string& query, long long limit) {
  return onQueue([&] { return searchNow(query, limit); });
}

Stats History::stats(std::optional<Date> since) {
  Stats out;
  // Not through onQueue(): statsNow() answers for a history that is not open with empty
  // statistics, where onQueue() would throw.
  queue_->sync([&] { out = statsNow(since); });
  return out;
}

namespace {

std::string plural(size_t n) { return std::to_string(n) + (n == 1 ? " dictation waits" : " dictations wait"); }

std::string whyNotWritten(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  const int primary = error ? (error->code() & 0xff) : 0;
  const std::string what = e.what();
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return "another program holds the history (" + what + ")";
  if (primary == SQLITE_FULL) return "the disk is full (" + what + ")";
  if (primary == SQLITE_READONLY) return "the history can't be written (" + what + ")";
  if (primary == SQLITE_IOERR) return "the disk refused the write (" + what + ")";
  return what;
}

}  // namespace

// Tries to write pending_ and returns an empty string on success or when there was nothing to
// write, else the reason. Rows leave pending_ only after addNow() has returned, so a failure keeps
// them, in order, for the next add() or retry().
std::string History::flush() {
  if (pending_.empty()) {
    if (!writeNote_.empty()) {
      writeNote_.clear();
      tell();
    }
    return {};
  }
  if (!db_) {
    writeNote_ = "Not yet in the history: " + plural(pending_.size()) + " until it opens.";
    tell();
    return "the history is not open";
  }
  try {
    addNow(pending_);
    pending_.clear();
    waiting_ = 0;
    writeNote_.clear();
    tell();
    return {};
  } catch (const std::exception& e) {
    writeNote_ = "Not yet in the history: " + plural(pending_.size()) + ", because " + whyNotWritten(e) +
                 ". They are written as soon as it takes them.";
    tell();
    return e.what();
  }
}

// Joins both notes and passes them on only when the result differs from the last one told, so the
// same trouble is not reported again and again. An empty optional says that it is over.
void History::tell() {
  std::optional<std::string> now;
  if (!openNote_.empty() || !writeNote_.empty())
    now = openNote_ + (!openNote_.empty() && !writeNote_.empty() ? " " : "") + writeNote_;
  if (now == told_) return;
  told_ = now;
  if (note_) note_(now);
}

void History::add(Dictation d, std::function<void(std::string)> done) {
  queue_->async([this, d = std::move(d), done = std::move(done)]() mutable {
    // Put in pending_ first: if the write fails, the row stays there although done gets the error,
    // and adding it again would store it twice.
    pending_.push_back(std::move(d));
    waiting_ = pending_.size();
    const std::string error = flush();
    if (done) done(error);
  });
}

// Unlike the single add(), this does not put its rows in pending_. After an error they are gone
// from here, so the caller has to offer them again.
void History::addAll(std::vector<Dictation> rows, std::function<void(std::string)> done) {
  queue_->async([this, rows = std::move(rows), done = std::move(done)] {
    std::string error;
    if (!db_) {
      error = "the history is not open";
    } else {
      try {
        addNow(rows);
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "the history refused the rows";
      }
    }
    if (done) done(error);
  });
}

void History::list(std::string query, long long limit, std::optional<Date> since, std::function<void(Listing)> done) {
  queue_->async([this, query = std::move(query), limit, since, done = std::move(done)] {
    Listing out;
    if (!db_) {
      out.error = "the history is not open";
    } else {
      try {
        // One job for the three, so no add() of this object falls between them. The total counts
        // the whole table, whatever the query and the date.
        out.results = searchNow(query, limit);
        out.total = countNow();
        out.stats = statsNow(since);
      } catch (const std::exception& e) {
        out = Listing{};
        out.error = e.what();
      }
    }
    if (done) done(std::move(out));
  });
}

void History::retry() {
  // One retry waiting is enough, however long a lock keeps the queue.
  if (retryQueued_.exchange(true)) return;
  queue_->async([this] {
    // Cleared before the work, so that a retry() made while it runs queues another.
    retryQueued_ = false;
    if (opening_) openOrRecover();
    flush();
  });
}

void History::drain() {
  queue_->sync([] {});
}

long long History::countNow() {
  auto st = db_->prepare(R"(SELECT COUNT(*) FROM "dictation")");
  st.step();
  return st.integer(0);
}

std::vector<Dictation> History::searchNow(const std::string& query, long long limit) {
  auto pattern = searchPattern(query);
  if (pattern) {
    // A pattern FTS5 refuses counts as no pattern at all.
    try {
      // Tried on the empty in-memory table first: an Error here is put down to the pattern, while
      // one from the real query below still reaches the caller.
      auto probe = scratch_->prepare("SELECT rowid FROM probe WHERE probe MATCH ?");
      probe.bind(1, *pattern);
      while (probe.step()) {
      }
    } catch (const Error&) {
      pattern.reset();
    }
  }
  if (pattern) {
    auto st = db_->prepare(
        "SELECT dictation.* FROM dictation JOIN dictation_fts ON dictation_fts.rowid = dictation.id\n"
        "WHERE dictation_fts MATCH ? ORDER BY dictation.at DESC LIMIT ?");
    st.bind(1, *pattern).bind(2, limit);
    return decodeAll(st);
  }
  // Without a usable pattern the newest rows are listed instead of none.
  auto st = db_->prepare(R"(SELECT * FROM "dictation" ORDER BY "at" DESC LIMIT ?)");
  st.bind(1, limit);
  return decodeAll(st);
}

Stats History::statsNow(std::optional<Date> since) {
  if (!db_) return Stats{};
  try {
    // Comparing as text works because the first date goes through storedDate() too; a row exactly
    // at that time is included.
    auto st = db_->prepare("SELECT text, talk, app FROM dictation WHERE at >= ?");
    // Without a first date every stored text compares greater than this one.
    st.bind(1, since ? storedDate(*since) : std::string("0000-01-01 00:00:00.000"));
    std::set<std::string> apps;
    Stats sum;
    while (st.step()) {
      sum.words += countWords(st.text(0));
      // A row stored by another tool or an older version may hold any
      // number: only a duration adds up, so the sum stays finite.
      if (const double talk = st.real(1); isDuration(talk)) sum.talk += talk;
      apps.insert(st.text(2));
    }
    apps.erase("");
    sum.apps = static_cast<long long>(apps.size());
    return sum;
  } catch (const std::exception&) {
    return Stats{};
  }
}

}  // namespace murmelo
