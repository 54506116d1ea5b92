#pragma once
// A bare SQLite connection for the schema tests: applies the numbered migrations the way the
// store's runner does on a new database (foreign-key enforcement off for the whole apply, each
// migration in its own transaction, then enforcement on) and reports statement failures with
// their extended result code.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace halvesta::testing {

struct SqlFailure {
  int extended_code;
  std::string message;
};

using Rows = std::vector<std::vector<std::string>>;  // each value as text, "NULL" for null

class SchemaDb {
 public:
  SchemaDb();  // an empty in-memory database
  ~SchemaDb();
  SchemaDb(const SchemaDb&) = delete;
  SchemaDb& operator=(const SchemaDb&) = delete;

  // Applies migrations `first` to `last` (inclusive) and switches enforcement back on. Returns the
  // rows of "PRAGMA foreign_key_check" taken afterwards.
  Rows migrate(int first = 1, int last = 38);

  // Runs statements and fails the current test when they fail.
  void exec(const std::string& sql);
  // Runs statements and returns the failure, if any.
  std::optional<SqlFailure> try_exec(const std::string& sql);
  Rows rows(const std::string& sql);
  std::string value(const std::string& sql);  // first column of the first row ("" when none)

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// After all migrations: two projects ("p1" with photos "a" and "b", "p2" with photo "c"), and one
// row in each table that refuses UPDATE and DELETE, with the rows those need.
void seed_rows(SchemaDb& db);

}  // namespace halvesta::testing
