// dicom_index.h: a small RAII layer over SQLite for the DICOM database index.
// Values are always bound by index, never spliced into SQL text.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qxsql {

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a database file (host path). readOnly opens an existing file
  // only; otherwise the file is created when missing. False on failure (the
  // message is in error()).
  bool open(const std::string& hostPath, bool readOnly);
  // A private in-memory database.
  bool openMemory();
  void close();
  // Replaces this database's content with other's (SQLite's online backup).
  bool copyFrom(Connection& other);
  // Exchanges the two open databases.
  void swap(Connection& other) {
    std::swap(db_, other.db_);
    std::swap(error_, other.error_);
  }
  bool isOpen() const { return db_ != nullptr; }

  // Runs SQL text without values (schema, pragmas). False on failure.
  bool exec(const char* sql);
  int64_t lastInsertId() const;
  const std::string& error() const { return error_; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

class Statement {
 public:
  Statement(Connection& connection, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Parameters count from 1, as in SQLite.
  void bind(int index, std::string_view text);
  void bind(int index, int64_t value);
  void bind(int index, int value) { bind(index, static_cast<int64_t>(value)); }
  // True while a row is available; false at the end or on error.
  bool step();
  // Runs a statement that returns no rows; true on success.
  bool run();
  void reset();

  // Columns count from 0. Text is never null ("" for NULL).
  std::string_view text(int column) const;
  int64_t int64(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// Rolls back unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool commit();

 private:
  Connection& connection_;
  bool open_ = false;
};

}  // namespace qxsql
