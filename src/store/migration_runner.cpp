/*
 * Brings a database up to a given list of migrations and keeps a ledger row for each one applied.
 * A run creates the ledger if needed, stops at a row marked unsuccessful, compares the recorded
 * versions and checksums with the list, and applies what is not recorded, in the list's order. The
 * first failure ends the run and is returned as a value; exceptions other than AppError pass
 * through to the caller.
 */
#include "store/migration_runner.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/digest.h"

namespace halvesta::store {

std::string MigrationFailure::message() const {
  const std::string v = std::to_string(version);
  switch (kind) {
    case Kind::Execution: return "while executing migration " + v + ": " + text;
    case Kind::Database: return "while executing migrations: " + text;
    case Kind::Missing: return "migration " + v + " was previously applied but is missing in the resolved migrations";
    case Kind::Modified: return "migration " + v + " was previously applied but has been modified";
    case Kind::Dirty:
      return "migration " + v + " is partially applied; fix and remove row from `" + std::string(kLedgerTable) +
             "` table";
  }
  return text;
}

// Covers the SQL text only: a change to a migration's step code leaves the checksum as it was.
std::string migration_checksum(std::string_view sql) { return base::sha384_bytes(sql); }

namespace {

using Kind = MigrationFailure::Kind;

void create_ledger(Lease& db) {
  db.exec("CREATE TABLE IF NOT EXISTS " + std::string(kLedgerTable) +
          " (\n"
          "    version BIGINT PRIMARY KEY,\n"
          "    description TEXT NOT NULL,\n"
          "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
          "    success BOOLEAN NOT NULL,\n"
          "    checksum BLOB NOT NULL,\n"
          "    execution_time BIGINT NOT NULL\n"
          ")");
}

// Rows inserted by `apply` carry TRUE, so a row found here did not come from that insert.
std::optional<std::int64_t> lowest_dirty_version(Lease& db) {
  Statement st = db.prepare("SELECT version FROM " + std::string(kLedgerTable) +
                            " WHERE success = false ORDER BY version LIMIT 1");
  if (!st.step()) return std::nullopt;
  return st.int64_at(0);
}

std::map<std::int64_t, std::string> recorded_checksums(Lease& db) {
  Statement st = db.prepare("SELECT version, checksum FROM " + std::string(kLedgerTable) + " ORDER BY version");
  std::map<std::int64_t, std::string> out;
  while (st.step()) out.emplace(st.int64_at(0), st.blob_at(1));
  return out;
}

// Applies one migration; a failure of its own SQL is an execution failure.
std::optional<MigrationFailure> apply(Lease& db, const Migration& m, const std::string& checksum) {
  const auto start = std::chrono::steady_clock::now();
  {
    // Returning before the commit undoes the SQL and the step together and leaves no ledger row.
    Transaction tx(db);
    try {
      db.exec(m.sql);
      if (m.step) m.step(db);
    } catch (const AppError& e) {
      return MigrationFailure{Kind::Execution, m.version, database_failure_text(e), e.error_number()};
    }
    // Committed together with the migration's own changes, so neither exists without the other. A
    // failure of this insert is outside the try and is reported by `run_migrations` as Database
    // with version 0.
    db.prepare("INSERT INTO " + std::string(kLedgerTable) +
               " (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)")
        .bind(1, m.version)
        .bind(2, m.description)
        .bind_blob(3, checksum)
        .run();
    tx.commit();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // The measured time includes the commit, so it is written afterwards; a stop in between leaves
  // -1 on a migration that still counts as applied.
  db.prepare("UPDATE " + std::string(kLedgerTable) + " SET execution_time = ? WHERE version = ?")
      .bind(1, static_cast<std::int64_t>(elapsed.count()))
      .bind(2, m.version)
      .run();
  return std::nullopt;
}

}  // namespace

std::optional<MigrationFailure> run_migrations(Lease& db, std::span<const Migration> migrations) {
  try {
    create_ledger(db);
    if (const auto dirty = lowest_dirty_version(db)) return MigrationFailure{Kind::Dirty, *dirty, {}, 0};
    const auto recorded = recorded_checksums(db);
    // Finishes before anything is applied; the map's order makes the lowest missing version the
    // one reported.
    for (const auto& [version, checksum] : recorded) {
      const bool known =
          std::any_of(migrations.begin(), migrations.end(), [v = version](const Migration& m) { return m.version == v; });
      if (!known) return MigrationFailure{Kind::Missing, version, {}, 0};
    }
    for (const Migration& m : migrations) {
      const std::string checksum = migration_checksum(m.sql);
      if (const auto it = recorded.find(m.version); it != recorded.end()) {
        // Reached in list order, after earlier new migrations were applied: with 1 and 3 recorded,
        // 2 new and 3 changed, 2 is committed before 3 is reported.
        if (it->second != checksum) return MigrationFailure{Kind::Modified, m.version, {}, 0};
        continue;
      }
      if (auto failure = apply(db, m, checksum)) return failure;
    }
  } catch (const AppError& e) {
    return MigrationFailure{Kind::Database, 0, database_failure_text(e), e.error_number()};
  }
  return std::nullopt;
}

}  // namespace halvesta::store
