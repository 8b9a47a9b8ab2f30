#pragma once

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/SerialQueue.h"

namespace platform::sqlite {
class Database;
}

namespace murmelo {

namespace fs = std::filesystem;
using Date = platform::Date;

// ---- Paths -----------------------------------------------------------------

// What the locations are computed from, gathered so the rules can be tested
// without touching the process environment.
struct PathsInput {
  std::optional<std::string> murmeloHome;    // MURMELO_HOME, when set (even empty)
  std::optional<std::string> murmeloModels;  // MURMELO_MODELS, when set
  fs::path applicationSupport;               // $XDG_DATA_HOME, else ~/.local/share
  fs::path currentDirectory;                 // for relative variable values
  std::optional<std::string> dataFolder;     // "DataFolder" of info.json, when a string
};

struct ResolvedPaths {
  fs::path folder;
  fs::path home;
  fs::path models;
};

ResolvedPaths resolvePaths(const PathsInput& input);

// "DataFolder" of an info.json text: the value when the key is present and a string.
std::optional<std::string> dataFolderName(const std::string& infoJson);

// The locations of this run, each computed once on first use. Nothing is
// created or read on disk, except the bundle's info.json for "DataFolder".
namespace Paths {
const fs::path& folder();
const fs::path& home();
const fs::path& models();
fs::path history();     // home / "history.sqlite"
fs::path vocabulary();  // home / "vocabulary.json"
fs::path log();         // home / "log.jsonl"
fs::path unsent();      // home / "unsent"
fs::path speed();       // models / "speed.json"
}  // namespace Paths

// ---- Dictation and the history --------------------------------------------

struct Dictation {
  std::optional<long long> id;
  Date at;
  std::string text;
  std::string app;
  double talk = 0;
  double wait = 0;

  bool operator==(const Dictation&) const = default;
};

// The longest talk or wait time a dictation can have: a day.
inline constexpr double kLongestDuration = 86400;
// Whether `seconds` can be a dictation's talk or wait time: finite, from 0 to a day.
inline bool isDuration(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= kLongestDuration; }

// "yyyy-MM-dd HH:mm:ss.SSS" in UTC: the stored form of a date. A stored text
// reads back only as a date the clock can hold (see platform::format::civilDate).
std::string storedDate(Date date);
std::optional<Date> parseStoredDate(const std::string& text);

struct Stats {
  long long words = 0;
  double talk = 0;
  long long apps = 0;

  long long wpm() const;
  double saved() const;
  bool operator==(const Stats&) const = default;
};

enum class StatsRange { all, week, today };
const char* rawValue(StatsRange range);
std::optional<StatsRange> statsRange(const std::string& raw);
inline constexpr StatsRange allStatsRanges[] = {StatsRange::all, StatsRange::week, StatsRange::today};
// The range's first date, computed from `now` in the local time zone.
std::optional<Date> since(StatsRange range, Date now);
std::optional<Date> since(StatsRange range);  // from the process clock

// Words of a text: pieces between runs of Unicode white space.
long long countWords(const std::string& text);

// The prefix pattern of a search text, or nothing when it yields no words.
std::optional<std::string> searchPattern(const std::string& query);

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The dictation history in one SQLite file with a full-text index. One
// connection, used only on the history's own serial queue ("history"), so
// a file held by another program (a backup, a sync tool) waits there and
// never on the caller's thread.
class History {
 public:
  // Opens or creates the database and runs its migration, waiting for it.
  // Throws HistoryError naming the file and SQLite's message.
  explicit History(const fs::path& file);

  // What the history tells its owner, on the history's queue: a text for
  // the user while something is wrong (a damaged file moved aside, a lock,
  // rows that wait to be written), nothing once all is well again.
  using Note = std::function<void(std::optional<std::string>)>;
  // Opens on the history's queue and returns at once; never throws. A file
  // that is not a database (garbage, cut short, a folder) is moved aside
  // under a dated name and a new one is started; a locked one is waited for.
  History(const fs::path& file, Note note);
  ~History();  // finishes what is queued, then closes
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // ---- waiting operations, for callers that may block (tools, tests)
  void add(const Dictation& d);  // throws HistoryError
  // Adds every row in one transaction: all of them or, on an error, none. Throws HistoryError.
  void addAll(const std::vector<Dictation>& rows);
  long long count();             // throws HistoryError
  std::vector<Dictation> search(const std::string& query, long long limit);  // throws HistoryError
  Stats stats(std::optional<Date> since);  // never throws

  // ---- queued operations: each returns at once; `done` runs on the history's queue
  // Stores the row, or keeps it (with the rows kept before it) until the
  // file takes it: the next add or retry() writes them, in order. `done`
  // gets the error text, empty when written.
  void add(Dictation d, std::function<void(std::string)> done);
  // All rows or none, nothing kept: the sender learns of the error and can send again.
  void addAll(std::vector<Dictation> rows, std::function<void(std::string)> done);
  struct Listing {
    std::vector<Dictation> results;  // search(query, limit)
    long long total = 0;
    Stats stats;                     // stats(since)
    std::string error;               // empty when it was read
  };
  void list(std::string query, long long limit, std::optional<Date> since, std::function<void(Listing)> done);
  // Tries again what waits: the opening, then the kept rows.
  void retry();
  // Returns once everything queued before it has run.
  void drain();
  // Rows kept in memory until they can be written.
  size_t waiting() const { return waiting_.load(); }
  bool isOpen() const { return open_.load(); }

  const fs::path& file() const { return file_; }

  // How long an operation waits for another program's lock before the
  // rows are kept for later (tests shorten it).
  static inline double busyWait = 5;

 private:
  void openNow(double firstWait, bool check);
  void openOrRecover();
  std::string flush();
  void tell();
  void addNow(const std::vector<Dictation>& rows);
  long long countNow();
  std::vector<Dictation> searchNow(const std::string& query, long long limit);
  Stats statsNow(std::optional<Date> since);
  template <class F>
  auto onQueue(F&& work);

  fs::path file_;
  Note note_;
  std::unique_ptr<platform::sqlite::Database> db_;
  std::unique_ptr<platform::sqlite::Database> scratch_;
  std::vector<Dictation> pending_;
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> retryQueued_{false};
  std::string openNote_, writeNote_;
  std::optional<std::string> told_;
  bool opening_ = false;  // a background opening has not yet succeeded
  std::unique_ptr<platform::SerialQueue> queue_;  // last: it stops first
};

// ---- Vocabulary ------------------------------------------------------------

struct Replacement {
  std::string from;
  std::string to;
  bool operator==(const Replacement&) const = default;
};

struct Vocabulary {
  std::vector<std::string> words;
  std::vector<Replacement> replacements;
  bool operator==(const Vocabulary&) const = default;

  // One bound for what is saved and what is read back: far beyond any
  // person's vocabulary, small enough that reading it back stays cheap.
  static constexpr size_t kMaxEntries = 100000;    // words and replacements together
  static constexpr size_t kFileLimit = 16u << 20;  // bytes of the file form
  // Whether a JSON text of this vocabulary's shape can hold at most
  // kMaxEntries, judged before parsing it (one pass, no values built).
  static bool mayFit(std::string_view text);
  // Why this vocabulary cannot be saved, and so could not be read back:
  // empty when it can.
  std::string unsavable() const;

  // The file form: pretty JSON, keys sorted.
  std::string encoded() const;
  // Nothing when the text is not a vocabulary (both keys required, every
  // replacement with "from" and "to").
  static std::optional<Vocabulary> decode(const std::string& text);

  // Reads the file; an empty vocabulary when it is missing or not readable.
  static Vocabulary load(const fs::path& file);
  static Vocabulary load() { return load(Paths::vocabulary()); }
  // Writes the file atomically, creating its folder; refuses (with the reason)
  // a vocabulary that could not be read back. A file that is there but
  // does not read as a vocabulary is first moved aside (".unreadable"), so
  // nothing the user wrote is lost. Returns an error text (empty when
  // stored) that callers who need not report it may ignore.
  std::string save(const fs::path& file) const;
  std::string save() const { return save(Paths::vocabulary()); }
};

}  // namespace murmelo
