/*
 * Checks the dictation history against a real SQLite file in a temporary folder: how dates are
 * stored, what the first open creates, and how adding, searching and failing behave. Rows go in
 * through History::add and come back through search, newest first. Two helpers open a connection
 * of their own to the same file, one to change it and one to read raw values, so the tests also
 * see what is really on disk and how an open history copes with changes from outside.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "Murmelo/Store.h"
#include "Platform/Format.h"
#include "Support/TempDir.h"

using namespace murmelo;
using testing_support::TempDir;

namespace {

// Dereferences the result unchecked, so it must be given text that parseStoredDate accepts.
Date at(const std::string& stored) { return *parseStoredDate(stored); }

Dictation dictation(const std::string& when, const std::string& text, const std::string& app = "Notes",
                    double talk = 2, double wait = 0.1) {
  Dictation d;
  d.at = at(when);
  d.text = text;
  d.app = app;
  d.talk = talk;
  d.wait = wait;
  return d;
}

std::vector<std::string> texts(const std::vector<Dictation>& ds) {
  std::vector<std::string> out;
  for (auto& d : ds) out.push_back(d.text);
  return out;
}

// Runs SQL on the file behind the program's back, as another tool would.
void outside(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves just this helper; the calling test runs on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message belongs to SQLite and is null on success, so it is copied before the free. The
  // check waits until the connection is closed, so a failed statement leaves no open handle on the
  // file.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Gives the first column of the first row as text. A statement that does not prepare, an empty
// result and a NULL value come back alike as an empty string, so compare with a value that is not
// empty.
std::string scalar(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    auto t = sqlite3_column_text(st, 0);
    // The column text is valid no longer than the statement, so it is copied before
    // sqlite3_finalize.
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST(StoredDate, FixedWidthUtcWithMilliseconds) {
  auto d = platform::format::parseIso8601("2026-03-04T09:05:07.25Z");
  ASSERT_TRUE(d);
  // The fraction .25 is padded to .250. With a fixed width, the order of the stored texts is also
  // the order of the times.
  EXPECT_EQ(storedDate(*d), "2026-03-04 09:05:07.250");
  EXPECT_EQ(parseStoredDate("2026-03-04 09:05:07.250"), *d);
  EXPECT_EQ(storedDate(*parseStoredDate("1999-12-31 23:59:59.999")), "1999-12-31 23:59:59.999");
  EXPECT_FALSE(parseStoredDate("yesterday"));
  EXPECT_FALSE(parseStoredDate("2026-13-04 09:05:07.250"));
  // Dates the clock cannot hold are no dates, never some other date.
  for (const char* far : {"2300-01-01 00:00:00.000", "9999-12-31 23:59:59.999", "1600-01-01 00:00:00.000"})
    EXPECT_FALSE(parseStoredDate(far)) << far;
  // The last millisecond and the first whole second that a signed 64-bit count of nanoseconds
  // around 1970 can hold: its upper end is 23:47:16.854775807 on this day. One step further must
  // be refused, not wrapped.
  EXPECT_EQ(storedDate(*parseStoredDate("2262-04-11 23:47:16.854")), "2262-04-11 23:47:16.854");
  EXPECT_EQ(storedDate(*parseStoredDate("1677-09-21 00:12:44.000")), "1677-09-21 00:12:44.000");
}

TEST(History, FirstOpenCreatesTheSchemaAndLaterOpensChangeNothing) {
  TempDir tmp;
  auto file = tmp / "deep/er/history.sqlite";
  { History h(file); }
  EXPECT_TRUE(fs::exists(file)) << "missing folders are made";
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits; 0600 lets the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(scalar(file, "SELECT group_concat(identifier) FROM migrations"), "v1");
  // Compared as text, so a change of spacing, quoting or column order in the schema fails here
  // too.
  EXPECT_EQ(scalar(file, "SELECT sql FROM sqlite_master WHERE name = 'dictation'"),
            "CREATE TABLE \"dictation\" (\n  \"id\" INTEGER PRIMARY KEY AUTOINCREMENT,\n  \"at\" DATETIME NOT NULL,\n"
            "  \"text\" TEXT NOT NULL,\n  \"app\" TEXT NOT NULL,\n  \"talk\" DOUBLE NOT NULL,\n  \"wait\" DOUBLE NOT NULL\n)");
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "3");
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'dictation' AND sql LIKE '%\"at\"%'"), "1");

  {
    History h(file);
    h.add(dictation("2026-03-04 09:05:07.250", "kept across opens"));
  }
  // Taken once a row is stored, so the reopening below is tested on a history in use.
  const std::string schema = scalar(file, "SELECT group_concat(sql, ';') FROM sqlite_master");
  { History h(file); EXPECT_EQ(h.count(), 1); }
  EXPECT_EQ(scalar(file, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema) << "the migration runs once";
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM migrations"), "1");
  EXPECT_EQ(scalar(file, "SELECT at FROM dictation"), "2026-03-04 09:05:07.250");
}

TEST(History, AddStoresEveryFieldAndKeepsIdsIncreasing) {
  TempDir tmp;
  auto file = tmp / "history.sqlite";
  History h(file);
  Dictation d = dictation("2026-03-04 09:05:07.250", "Hello there", "Mail \u00b7 iPhone", 3.25, 0.125);
  h.add(d);
  h.add(dictation("2026-03-05 10:00:00.000", "second"));
  // Newest first: rows[0] is the second row added, rows[1] the first.
  auto rows = h.search("", 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text, "Hello there");
  EXPECT_EQ(rows[1].app, "Mail \u00b7 iPhone");
  // 3.25 and 0.125 are exact in binary, so an exact comparison of doubles holds.
  EXPECT_EQ(rows[1].talk, 3.25);
  EXPECT_EQ(rows[1].wait, 0.125);
  EXPECT_EQ(rows[1].at, d.at);
  EXPECT_EQ(rows[1].id, 1);
  EXPECT_EQ(rows[0].id, 2);

  // An outside tool removes the newest row: its id is not handed out again.
  outside(file, "DELETE FROM dictation WHERE id = 2");
  // AUTOINCREMENT remembers the highest id used, so this row gets 3, not the freed 2.
  h.add(dictation("2026-03-06 10:00:00.000", "third"));
  EXPECT_EQ(h.search("third", 10).at(0).id, 3);

  Dictation withId = dictation("2026-03-07 10:00:00.000", "given id");
  withId.id = 40;
  h.add(withId);
  EXPECT_EQ(h.search("given", 10).at(0).id, 40);
  EXPECT_THROW(h.add(withId), HistoryError) << "a clashing id is an error";
  // Ids 1, 3 and 40 are left; the refused insert added nothing.
  EXPECT_EQ(h.count(), 3);
}

TEST(History, SearchPatternKeepsOnlyTokenCharacters) {
  struct Case {
    const char* query;
    std::optional<std::string> pattern;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"?!", {}},
      {"Hello, W\u00f6rld!", "hello* w\u00f6rld*"},
      {"don't", "don* t*"},
      {"co ta", "co* ta*"},
      {"CAF\u00c9", "caf\u00c9*"},
      {"\"quoted\" OR NOT x*", "quoted* or* not* x*"},
      {"NEAR(a b)", "near* a* b*"},
      {"e-mail_2026", "e* mail* 2026*"},
      {"text:secret ^start", "text* secret* start*"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchPattern(c.query), c.pattern) << c.query;
}

TEST(History, PrefixSearch) {
  TempDir tmp;
  History h(tmp / "history.sqlite");
  h.add(dictation("2026-03-01 09:00:00.000", "Cohere runs on this machine"));
  h.add(dictation("2026-03-02 09:00:00.000", "We were cooking pasta"));
  h.add(dictation("2026-03-03 09:00:00.000", "Coffee and a taxi to the station"));
  h.add(dictation("2026-03-04 09:00:00.000", "Lunch at the caf\u00e9"));
  h.add(dictation("2026-03-05 09:00:00.000", "I don't know"));
  h.add(dictation("2026-03-06 09:00:00.000", "Meeting with Don Travis"));
  h.add(dictation("2026-03-07 09:00:00.000", "Notes without the word", "Cohere app"));

  struct Case {
    const char* query;
    std::vector<std::string> expected;  // newest first
  } cases[] = {
      {"co", {"Coffee and a taxi to the station", "We were cooking pasta", "Cohere runs on this machine"}},
      {"CO", {"Coffee and a taxi to the station", "We were cooking pasta", "Cohere runs on this machine"}},
      {"co ta", {"Coffee and a taxi to the station"}},
      {"CAF\u00c9", {"Lunch at the caf\u00e9"}},
      {"cafe", {"Lunch at the caf\u00e9"}},
      {"don't", {"Meeting with Don Travis", "I don't know"}},
      {"zebra", {}},
      {"\"co", {"Coffee and a taxi to the station", "We were cooking pasta", "Cohere runs on this machine"}},
      {"cohere", {"Cohere runs on this machine"}},  // the app is never searched
  };
  for (const auto& c : cases) EXPECT_EQ(texts(h.search(c.query, 500)), c.expected) << c.query;

  // No words: the newest rows, up to the limit.
  for (const char* q : {"", "   ", "?!"}) {
    auto rows = h.search(q, 3);
    EXPECT_EQ(texts(rows), (std::vector<std::string>{"Notes without the word", "Meeting with Don Travis", "I don't know"}))
        << q;
  }
  // Three rows match, so the limit holds for word searches as well.
  EXPECT_EQ(h.search("co", 1).size(), 1u);
}

TEST(History, FullTextIndexFollowsOutsideChanges) {
  TempDir tmp;
  auto file = tmp / "history.sqlite";
  History h(file);
  h.add(dictation("2026-03-01 09:00:00.000", "alpha bravo"));
  h.add(dictation("2026-03-02 09:00:00.000", "alpha charlie"));
  EXPECT_EQ(h.search("alpha", 10).size(), 2u) << "found right after the insert";
  // The history stays open while another connection deletes the row. Its index entry must go with
  // it, or "alpha" would still lead to a missing row.
  outside(file, "DELETE FROM dictation WHERE text = 'alpha bravo'");
  EXPECT_EQ(texts(h.search("alpha", 10)), (std::vector<std::string>{"alpha charlie"}));
  EXPECT_TRUE(h.search("bravo", 10).empty());
  // An update has two halves: the old words must leave the index and the new ones enter it.
  outside(file, "UPDATE dictation SET text = 'delta echo' WHERE text = 'alpha charlie'");
  EXPECT_TRUE(h.search("alpha", 10).empty());
  EXPECT_EQ(texts(h.search("del ech", 10)), (std::vector<std::string>{"delta echo"}));
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM dictation_fts WHERE dictation_fts MATCH 'delta'"), "1");
}

TEST(History, CorruptFileIsReportedAndLeftAsItIs) {
  TempDir tmp;
  auto file = tmp / "history.sqlite";
  const std::string junk = "this is not a database, but it is the user's file\n";
  testing_support::writeText(file, junk);
  try {
    // Opened with a path and no note receiver, the history throws on a corrupt file.
    History h(file);
    FAIL() << "opening a corrupt file must fail";
  } catch (const HistoryError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(file.string()), std::string::npos) << what;
    // These words come from SQLite's own message, so the cause reaches the caller along with the
    // path.
    EXPECT_NE(what.find("not a database"), std::string::npos) << what;
  }
  EXPECT_EQ(testing_support::readText(file), junk);
}

TEST(History, FolderThatCannotBeMadeIsReported) {
  TempDir tmp;
  testing_support::writeText(tmp / "blocker", "a file where a folder should be");
  // A plain file has the name of the needed folder, so creating the folder fails.
  EXPECT_THROW(History(tmp / "blocker/history.sqlite"), HistoryError);
}

TEST(History, UndecodableRowIsAnErrorNotACrash) {
  TempDir tmp;
  auto file = tmp / "history.sqlite";
  { History h(file); }
  // SQLite does not enforce the declared DATETIME type, so another tool can store text that is no
  // date.
  outside(file, "INSERT INTO dictation (at, text, app, talk, wait) VALUES ('garbage', 'x', 'y', 1, 1)");
  History h(file);
  EXPECT_THROW(h.search("", 10), HistoryError);
  // Counting decodes no dates, so it still works where the search above fails.
  EXPECT_EQ(h.count(), 1);
}
