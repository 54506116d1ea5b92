#pragma once
// Applies the numbered migrations that are not yet recorded in the migration ledger, each in its
// own transaction, and refuses a ledger that does not match the migrations this build carries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/migrations.h"

namespace halvesta::store {

// The ledger: one row per applied migration (version, description, installed_on, success,
// checksum, execution_time). Also read by the diagnostics report.
inline constexpr std::string_view kLedgerTable = "schema_migrations";

struct MigrationFailure {
  enum class Kind { Execution, Database, Missing, Modified, Dirty };
  Kind kind = Kind::Database;
  std::int64_t version = 0;
  std::string text;  // the database's failure text, for Execution and Database
  int error_number = 0;  // the failure's error number (`AppError::error_number`), for the same
  // The runner's message, e.g. "migration 3 was previously applied but has been modified".
  std::string message() const;
};

// The ledger checksum of a migration: the 48 bytes of the SHA-384 of its SQL text.
std::string migration_checksum(std::string_view sql);

// Runs on the leased connection. A migration that fails is rolled back as a whole; the ones
// before it stay applied and recorded. Returns nothing on success.
std::optional<MigrationFailure> run_migrations(Lease& db, std::span<const Migration> migrations);

}  // namespace halvesta::store
