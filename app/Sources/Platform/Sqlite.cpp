/*
 * Turns SQLite's result codes into thrown Error objects and ties its handles to the lifetime of
 * C++ objects. A Database opens the connection and installs a busy handler on it; its Statements
 * borrow that connection. A statement is bound, stepped until step() returns false, and reset
 * before it is run with new values.
 */
#include "Sqlite.h"

#include <sqlite3.h>

namespace platform::sqlite {

namespace {
[[noreturn]] void fail(sqlite3* db, int code) {
  throw Error(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}
}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // A constructor that throws gets no destructor call, so the cleanup happens here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail(db_, rc);
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

// Parameters count from 1, while the result columns below count from 0. SQLITE_TRANSIENT makes
// SQLite copy the text, so `value` may go away before step().
Statement& Statement::bind(int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, long long>)
          return sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt_, index, v);
        else
          return sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      },
      value);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

// A reset alone keeps the bound values; clearing them makes a parameter left unbound NULL instead
// of the last run's value.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

std::string Statement::columnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

int Statement::column(std::string_view name) const {
  for (int i = 0; i < columns(); ++i)
    if (columnName(i) == name) return i;
  throw Error(SQLITE_MISMATCH, "the result has no column \"" + std::string(name) + "\"");
}

bool Statement::isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
long long Statement::integer(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::text(int i) const {
  // The text is fetched before its length because fetching may convert the value, and the length
  // must be that of the converted form. NULL comes back as an empty string; isNull() tells the two
  // apart.
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}

Database::Database(const std::string& path, bool create) : path_(path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // message is copied first.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, &Database::busy, this);
}

void Database::setBusyWait(double seconds, const std::atomic<bool>* cancel) {
  busyWait_ = seconds;
  cancel_ = cancel;
}

// SQLite calls this while a lock is in the way, with `tries` counting the earlier calls; 0 gives
// up, 1 tries again. With a wait of 5 s that is about 500 sleeps.
int Database::busy(void* self, int tries) {
  auto* db = static_cast<Database*>(self);
  if (db->cancel_ && db->cancel_->load()) return 0;
  // 10 ms steps: short enough that a lock given up is taken up at once.
  if (tries * 0.01 >= db->busyWait_) return 0;
  sqlite3_sleep(10);
  return 1;
}

bool isLocked(const Error& e) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = e.code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Database::~Database() {
  // The v2 close puts off the real closing until the last open statement is finalized.
  if (db_) sqlite3_close_v2(db_);
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view doesn't promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string m = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(rc, m);
  }
}

long long Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace platform::sqlite
