#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over the SQLite C API: a connection, prepared statements
// with bound parameters, and errors that carry SQLite's code and message.
namespace platform::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

using Value = std::variant<std::nullptr_t, long long, double, std::string>;

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  Statement& bind(int index, const Value& value);
  // Steps once; true while a row is available.
  bool step();
  void reset();

  int columns() const;
  std::string columnName(int i) const;
  // Index of the named column; throws Error when the result has no such column.
  int column(std::string_view name) const;
  bool isNull(int i) const;
  long long integer(int i) const;
  double real(int i) const;
  std::string text(int i) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens (and creates) the file; ":memory:" for a scratch database.
  explicit Database(const std::string& path, bool create = true);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  long long lastInsertRowid() const;
  // How long a statement waits for another connection's lock before it
  // fails with SQLITE_BUSY (5 s from the start); the wait ends early, with
  // that error, once `cancel` is set.
  void setBusyWait(double seconds, const std::atomic<bool>* cancel = nullptr);
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

  // Runs `work` in one transaction: committed when it returns, rolled back when it throws.
  template <class F>
  void transaction(F&& work) {
    exec("BEGIN IMMEDIATE");
    try {
      work();
    } catch (...) {
      try {
        exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    exec("COMMIT");
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  double busyWait_ = 5;
  const std::atomic<bool>* cancel_ = nullptr;
  static int busy(void* self, int tries);
};

// Whether an error is another connection's lock (SQLITE_BUSY or SQLITE_LOCKED).
bool isLocked(const Error& e);

}  // namespace platform::sqlite
