#pragma once
// A database file for the schema tests: brought to a schema version by opening the store on it
// with the first migrations only (the store's own runner, gates and foreign-key window), and read
// and written through a bare SQLite connection that reports failures with their extended result
// code.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvesta::testing {

struct SqlFailure {
  int extended_code;
  std::string message;
};

using Rows = std::vector<std::vector<std::string>>;  // each value as text, "NULL" for null

class SchemaDb {
 public:
  SchemaDb();  // a new, empty database file
  ~SchemaDb();
  SchemaDb(const SchemaDb&) = delete;
  SchemaDb& operator=(const SchemaDb&) = delete;

  // Opens the store on the file with migrations 1 to `version`, so the pending ones among them are
  // applied, then closes it. Returns the rows of "PRAGMA foreign_key_check" taken afterwards.
  Rows migrate(int version = 39);

  // Runs statements and fails the current test when they fail.
  void exec(const std::string& sql);
  // Runs statements and returns the failure, if any.
  std::optional<SqlFailure> try_exec(const std::string& sql);
  Rows rows(const std::string& sql);
  std::string value(const std::string& sql);  // first column of the first row ("" when none)

 private:
  void connect();
  TempDir dir_{"halvesta-schema"};
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

// After all migrations: two projects ("p1" with photos "a" and "b", "p2" with photo "c"), and one
// row in each table that refuses UPDATE and DELETE, with the rows those need.
void seed_rows(SchemaDb& db);

}  // namespace halvesta::testing
