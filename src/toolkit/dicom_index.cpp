// dicom_index.cpp: the SQLite RAII layer of the DICOM database index.
#include "toolkit/dicom_index.h"

namespace qxsql {

Connection::~Connection() { close(); }

bool Connection::open(const std::string& hostPath, bool readOnly) {
  close();
  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // NOMUTEX drops SQLite's own locking of the connection, so one Connection must not be used from
  // two threads at once.
  flags |= SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(hostPath.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails; its message is read first, then close
    // releases it.
    error_ = db_ ? sqlite3_errmsg(db_) : "cannot open the database";
    close();
    return false;
  }
  // Another connection's lock is waited for up to two seconds before a call fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 2000);
  return true;
}

bool Connection::openMemory() {
  close();
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error_ = db_ ? sqlite3_errmsg(db_) : "cannot open an in-memory database";
    close();
    return false;
  }
  return true;
}

void Connection::close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Connection::copyFrom(Connection& other) {
  if (db_ == nullptr || other.db_ == nullptr) return false;
  sqlite3_backup* backup = sqlite3_backup_init(db_, "main", other.db_, "main");
  if (backup == nullptr) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  // -1 copies every page in one step; the backup object is freed either way, and only SQLITE_DONE
  // counts, so a busy or locked source returns false.
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  return rc == SQLITE_DONE;
}

bool Connection::exec(const char* sql) {
  if (db_ == nullptr) return false;
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied into error_ before sqlite3_free.
    error_ = message ? message : "SQL error";
    sqlite3_free(message);
    return false;
  }
  return true;
}

int64_t Connection::lastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

Statement::Statement(Connection& connection, const char* sql) {
  if (connection.handle() == nullptr ||
      sqlite3_prepare_v2(connection.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    // A failed prepare leaves stmt_ null: every later call does nothing or returns false, and ok()
    // reports it.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::bind(int index, std::string_view text) {
  if (stmt_ == nullptr) return;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after bind. A failed
  // bind stays in failed_ until reset, so step and run return false.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    failed_ = true;
}

void Statement::bind(int index, int64_t value) {
  if (stmt_ == nullptr) return;
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) failed_ = true;
}

bool Statement::step() {
  if (stmt_ == nullptr || failed_) return false;
  // The end of the rows and an error both give false.
  return sqlite3_step(stmt_) == SQLITE_ROW;
}

bool Statement::run() {
  if (stmt_ == nullptr || failed_) return false;
  int rc = sqlite3_step(stmt_);
  // Resetting at once lets the statement run again; the bindings stay, and a returned row also
  // counts as success.
  sqlite3_reset(stmt_);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // Clears the bindings to NULL and the failed_ flag, so a statement that failed to bind can be
  // used again.
  sqlite3_clear_bindings(stmt_);
  failed_ = false;
}

std::string_view Statement::text(int column) const {
  if (stmt_ == nullptr) return {};
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  // The view points into SQLite's buffer and is only valid until the statement is stepped, reset
  // or finalised; a NULL column gives an empty view.
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::int64(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // When BEGIN fails, open_ stays false: commit returns false and the destructor rolls nothing
  // back.
  open_ = connection_.exec("BEGIN");
}

Transaction::~Transaction() {
  if (open_) connection_.exec("ROLLBACK");
}

bool Transaction::commit() {
  if (!open_) return false;
  // open_ is cleared before COMMIT, so the destructor issues no ROLLBACK after commit, whatever
  // COMMIT returns.
  open_ = false;
  return connection_.exec("COMMIT");
}

}  // namespace qxsql
