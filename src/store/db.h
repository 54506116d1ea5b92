#pragma once
// The store: one SQLite connection over "projects.sqlite", handed out in order of arrival.
//
// This header is the shape every subsystem codes against:
//   Store store = Store::open(data_root / kDatabaseFileName);  // migrations, backup, backfill
//   Lease db = store.lease();                       // waits at most 30 s, fails with "DATABASE"
//   Transaction tx(db);                             // "BEGIN IMMEDIATE"; rolls back unless committed
//   Statement st = db.prepare("SELECT id, title FROM projects WHERE id=?");
//   st.bind(1, project_id);
//   while (st.step()) { std::string title = st.text("title"); }
//   tx.commit();
// Every SQLite failure is thrown as AppError "DATABASE" with the failure text
// "error returned from database: (code: N) message" (N the extended result code).
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "store/domain.h"
#include "store/migrations.h"

namespace halvesta::store {

inline constexpr std::string_view kDatabaseFileName = "projects.sqlite";

// Settings applied to every connection a pool opens. The defaults are the main store's.
struct ConnectionOptions {
  bool read_only = false;
  bool create = true;        // create the file when missing (read-write only)
  bool wal = true;           // "PRAGMA journal_mode=WAL"
  bool foreign_keys = true;  // "PRAGMA foreign_keys=ON"
  // The log's bound is kept as each lease ends (`Lease::bound_log`). A helper connection beside
  // the main one does without: its truncation of the log would count as another connection's
  // change, and the main connection would drop what it keeps (kept_view.h).
  bool bounds_log = true;
  // "PRAGMA cache_size=-N": the most page cache (KiB) the connection keeps. A board's photo
  // sources, a projection's tasks or a book's frames are found by id all over a large project's
  // tables, one leaf page each; SQLite's default of 2 MiB lets one such read evict the pages of
  // the next, so each read again from the file what it read a moment ago.
  std::int64_t cache_kib = 32768;
  std::chrono::milliseconds busy_timeout{10'000};
};

// How the single connection is handed out and recycled. Tests shorten the times.
struct PoolOptions {
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};   // an unused connection is closed after this
  std::chrono::milliseconds max_lifetime{1'800'000};  // a connection is retired after this long
};

// What `Store::open` works with; the application uses the defaults, tests give their own.
struct OpenOptions {
  std::span<const Migration> migrations = store::migrations();
  PoolOptions pool;
  // Called with the path of a pre-upgrade backup once written, before it is checked (tests).
  std::function<void(const std::filesystem::path&)> after_backup;
};

namespace detail {
struct Pool;
struct KeptViews;
struct IdleStatements;
}

class Lease;

// A prepared statement on the leased connection. Parameters are 1-based. Column access by name
// follows the row-mapping rules: a missing column fails with "no column found for name: X", a
// value of the wrong type with "error occurred while decoding column X: reason". Text is bound
// and read as raw bytes: nothing is validated or replaced.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind_blob(int index, std::string_view bytes);
  // Binds the text without a copy: it must stay alive and unchanged until the statement is reset,
  // bound again or finalized (for the multi-megabyte texts a formal command stores).
  Statement& bind_unowned(int index, std::string_view text);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds `values` to parameters 1, 2, ... in order: the one form of a statement's full bind list.
  template <typename... T>
  Statement& bind_all(const T&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Steps once: true when a row is available, false when done.
  bool step();
  // Steps once and requires a row: fails with "no rows returned by a query that expected to
  // return at least one row" when there is none.
  void require_row();
  // Steps to completion (for statements without rows); returns sqlite3_changes().
  int run();
  void reset();

  int column_count() const;
  bool has_column(std::string_view name) const;
  int column_index(std::string_view name) const;  // throws the mapping failure when missing
  bool is_null(std::string_view name) const;
  std::string text(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  // The same texts without a copy, valid until the statement steps, resets or ends.
  std::string_view text_view(std::string_view name) const;
  std::optional<std::string_view> opt_text_view(std::string_view name) const;
  std::int64_t int64(std::string_view name) const;
  std::optional<std::int64_t> opt_int64(std::string_view name) const;
  double real(std::string_view name) const;
  std::string blob(std::string_view name) const;
  // By position (0-based), for queries whose columns are known.
  std::string text_at(int column) const;
  std::string_view text_view_at(int column) const;  // valid as `text_view`
  // Steps through every remaining row: the text of each row's first column, in row order.
  std::vector<std::string> first_texts();
  std::int64_t int64_at(int column) const;
  double real_at(int column) const;
  std::string blob_at(int column) const;
  bool is_null_at(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Lease;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  int checked_index(int column) const;
  int find_column(std::string_view name) const;  // -1 when there is none
  const std::vector<std::string>& column_names() const;
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while a `ReusedStatements` scope is open on the lease: the statement goes back there.
  std::shared_ptr<detail::IdleStatements> idle_;
  std::string sql_;
  // The result columns' names, read from SQLite once (each read takes the connection's mutex), and
  // where the next lookup by name starts (rows are mostly read in column order; with a name given
  // twice, every lookup starts at the first column, so the first of them is found).
  mutable std::vector<std::string> names_;
  mutable std::size_t next_name_ = 0;
  mutable bool names_repeat_ = false;
};

// Exclusive use of the store's one connection, given back when destroyed. Taking a second lease
// on a thread that already holds one fails at once (it would wait forever). A transaction left
// open by mistake is rolled back when the lease ends.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Statement prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* raw() const { return conn_; }
  const std::filesystem::path& path() const;
  // The project views kept for this connection (kept_view.h).
  detail::KeptViews& kept_views() const;

  // The write-ahead log's bound, checked after each commit and when the lease is given back: a
  // log larger than a tenth of the database (at least 4 MiB, at most 64 MiB) is copied back and
  // truncated, unless the last commit was an unsynced one. Best effort: a checkpoint that
  // another connection's reader blocks is left to the next commit.
  void bound_log();
  // The same after unsynced commits whose log a pass of the caller's own beside copies back (an
  // import job): a log past its bound is copied back and truncated here, on the store's own
  // connection. A truncation by another connection would count as that connection's change, and
  // the store would drop what it keeps of every project (kept_view.h).
  void bound_unsynced_log();
  // Whether the log is more than `times` its bound (see `bound_log`).
  bool log_past_bound(int times) const;
  // Waits for the copy of the log made beside the callers (`bound_log`) to end, so that a
  // checkpoint of the caller's own is not refused as busy meanwhile (none starts while the lease
  // is held).
  void wait_for_log_copy();

 private:
  // Once the store was found damaged, a statement on a lease held since fails with the damage.
  void refuse_if_damaged() const;
  static void bound_log_on(detail::Pool& pool);
  static void bound_log_of(detail::Pool& pool, bool copy_beside);
  friend class Store;
  friend class ReusedStatements;
  friend class Transaction;
  friend class UnsyncedCommits;
  friend struct detail::Pool;
  Lease(std::shared_ptr<detail::Pool> pool, sqlite3* conn) : pool_(std::move(pool)), conn_(conn) {}
  std::shared_ptr<detail::Pool> pool_;
  sqlite3* conn_ = nullptr;
  std::shared_ptr<detail::IdleStatements> idle_;
};

// While it lives, statements the lease prepares are reset and kept when they end, and a later
// `prepare` of the same text takes a kept one instead of compiling the text again: for readers
// that run the same statements for each of many rows (the agent projection, task by task).
// Statements still alive when the scope ends are finalized when they end, as without it.
class ReusedStatements {
 public:
  explicit ReusedStatements(Lease& lease);
  ~ReusedStatements();
  ReusedStatements(const ReusedStatements&) = delete;
  ReusedStatements& operator=(const ReusedStatements&) = delete;

 private:
  Lease& lease_;
};

// While alive, the text of every statement any lease of the process prepares is gathered: the
// query-plan check runs the program's paths under one and looks at the plan of each text. One at
// a time; a second while the first lives fails at once.
class PreparedTexts {
 public:
  PreparedTexts();
  ~PreparedTexts();
  PreparedTexts(const PreparedTexts&) = delete;
  PreparedTexts& operator=(const PreparedTexts&) = delete;
  // The distinct texts gathered so far, in the order first prepared.
  std::vector<std::string> texts() const;
  void record(std::string_view sql);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "BEGIN IMMEDIATE" (or "BEGIN" for Deferred); rolls back in the destructor unless committed,
// also while an exception unwinds. A failed commit leaves it open, so it is rolled back too.
class Transaction {
 public:
  enum class Mode { Immediate, Deferred };
  explicit Transaction(Lease& lease, Mode mode = Mode::Immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  Lease& lease() { return lease_; }

 private:
  Lease& lease_;
  bool open_ = true;
};

// While alive, the lease's commits go to the write-ahead log without waiting for the disk
// ("synchronous=NORMAL") and are not copied back into the database (no automatic checkpoint),
// and the log's size bound skips them: for a long run of small commits (an import) that another
// path makes durable. The connection's own settings (FULL, automatic checkpoints) come back at the end.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(Lease& lease);
  ~UnsyncedCommits();
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  Lease& lease_;
};

// While alive, a commit is not copied back into the database by SQLite's automatic checkpoint as
// it ends (the log's size bound after the commit copies the log back once it passes its limit),
// and the page cache holds a transaction of tens of megabytes without spilling pages into the log
// before the commit: for the formal commands, each of which stores the whole edit state twice and
// the project's receipt (about 10 MB at 10,000 photos). Commits stay synchronous=FULL. The
// connection's own settings come back at the end.
class LargeCommits {
 public:
  explicit LargeCommits(Lease& lease);
  ~LargeCommits();
  LargeCommits(const LargeCommits&) = delete;
  LargeCommits& operator=(const LargeCommits&) = delete;

 private:
  Lease& lease_;
  std::int64_t cache_size_ = 0;
  std::int64_t autocheckpoint_ = 0;
};

// While alive, outside a write transaction, the connection's page cache holds at most `kib` KiB:
// for a read that passes once over many pages (a large project's whole view), which would
// otherwise take new memory for every page it reads and push out the pages the next commands
// read again. Inside a write transaction the cache stays as it is (its changed pages must not go
// to the log early). The connection's own setting comes back at the end.
class PassingRead {
 public:
  PassingRead(Lease& lease, std::int64_t kib);
  ~PassingRead();
  PassingRead(const PassingRead&) = delete;
  PassingRead& operator=(const PassingRead&) = delete;

 private:
  Lease& lease_;
  std::optional<std::int64_t> cache_size_;
};

// "SAVEPOINT name"; rolls back to and releases it in the destructor unless released.
class Savepoint {
 public:
  Savepoint(Lease& lease, std::string name);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release();

 private:
  Lease& lease_;
  std::string name_;
  bool open_ = true;
};

// While alive, the leases its thread takes are background leases (an agent task's run): when the
// connection comes back, a waiting foreground caller (a command someone waits for) goes before the
// waiting background ones, so a command waits for at most the hold in progress. A background
// caller is passed over at most `kForegroundTurns` times in a row, so background work still
// progresses under a steady stream of commands. Each kind is served in order of arrival.
class BackgroundLeases {
 public:
  BackgroundLeases();
  ~BackgroundLeases();
  BackgroundLeases(const BackgroundLeases&) = delete;
  BackgroundLeases& operator=(const BackgroundLeases&) = delete;

 private:
  bool previous_;
};
inline constexpr int kForegroundTurns = 4;

// The database handle, copied by reference count into every command and background task. Every
// copy shares the one connection.
class Store {
 public:
  // Opens the database file (created when missing) with the pre-upgrade backup, the integrity
  // gates, the numbered migrations and the asset backfill.
  static Store open(const std::filesystem::path& database_path, const OpenOptions& options = {});
  // A pool of one connection over the file and nothing else. Opens the connection once at
  // once, so a file that cannot be opened fails here.
  static Store open_pool(const std::filesystem::path& database_path, const ConnectionOptions& connection = {},
                         const PoolOptions& pool = {});

  // Waits for at most the acquire time-out, in order of arrival among its kind (foreground or
  // background, see `BackgroundLeases`).
  Lease lease() const;
  // A lease for a path that commits a change (an edit): while the damage check runs, it keeps its
  // place in line without holding the connection until the verdict, so the reads that come after it
  // are answered meanwhile instead of waiting behind its commit in the gate. Once the check passed,
  // it is `lease`. Found damaged, it fails with the damage.
  Lease write_lease() const;
  const std::filesystem::path& path() const;
  // Later leases, and callers still waiting, fail with the closed-pool text. Waits for a lease
  // held on another thread to be given back, then closes the connection.
  void close();
  // Callers waiting for the connection right now (diagnostics and tests).
  std::size_t queued() const;

  // The damage check beside the store (store/damage_check). From `await_damage_check` until
  // `damage_checked`, a commit that changed rows waits for the verdict. Damage closes the pool with
  // it as the error of every later lease, of every caller waiting, of the next statement of a lease
  // held now and of a commit waiting or to come (rolled back); none lets commits go on.
  void await_damage_check();
  void damage_checked(std::optional<AppError> damage);
  // The verdict, once given (at once when no check is due): the damage, or none.
  std::optional<AppError> damage_verdict() const;
  // Commits waiting for that verdict right now (diagnostics and tests).
  std::size_t awaiting_verdict() const;
  // Work that needs the verdict parked until it is given instead of a thread waiting for it (an
  // edit the page sent while the check runs): `then` runs on the thread that gives it, or that
  // closes the pool first. False, and `then` not kept, when no verdict is awaited.
  bool after_verdict(std::function<void()> then);

 private:
  friend class ReadBeside;
  explicit Store(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  // A read-only pool of its own over the lease's file, whose damaged pages are told as the lease's
  // pool tells them (with the verdict of its damage check, while one is due).
  static Store beside(const Lease& lease, std::int64_t cache_kib);
  std::shared_ptr<detail::Pool> pool_;
};

// A read run beside the caller's own work on a read-only connection of its own over the lease's
// file (a page cache of `cache_kib`), on a thread of its own, seeing the rows the lease sees: the
// store's one connection is its only writer, so while the lease is held outside a write
// transaction nothing commits meanwhile. Inside a write transaction (whose rows only the lease
// sees), or when no connection is to be had, `finish` runs the read on the lease itself; with no
// thread to be had, it runs at once (`base::WorkBeside`). A damaged page met beside is told as the
// lease would tell it. The lease must stay held, and what the read writes to untouched, until
// `finish` returns.
class ReadBeside {
 public:
  // `beside` false: read on the lease at `finish` (a read too small to be worth a connection).
  ReadBeside(Lease& lease, std::int64_t cache_kib, bool beside, std::function<void(Lease&)> read);
  ~ReadBeside();  // waits for the read (its failure is then dropped)
  ReadBeside(const ReadBeside&) = delete;
  ReadBeside& operator=(const ReadBeside&) = delete;
  // Waits for the read to end and rethrows its failure.
  void finish();

 private:
  void end_beside() noexcept;
  Lease& lease_;
  std::function<void(Lease&)> read_;
  std::optional<Store> store_;
  std::optional<base::WorkBeside> work_;  // after `store_`: ends first
  bool done_ = false;
};

// Writes the store's log through to the disk, for commits made without waiting for it
// (`UnsyncedCommits`): what was committed before the call survives a power loss once it returns.
// A log that is not there (all copied back, the log removed) has nothing to write. Fails with
// "FILE_IO" when the system refuses the sync.
void sync_log(const std::filesystem::path& database_path);
// Tests: called after each `sync_log` with the log's size as the sync began.
void observe_log_syncs(std::function<void(std::uintmax_t synced_bytes)> observer);

// Where the pre-upgrade backup of a database at `current_version` goes: the database path with
// its extension replaced by "backup-before-" + tag + "-" + a new id + ".sqlite", the tag "m1"
// below version 3, "m2" at 3, else "v" and the version.
std::filesystem::path backup_path(const std::filesystem::path& database_path, std::int64_t current_version);

// What the pre-upgrade backup of the store at `database_path` takes (its live pages), when an
// upgrade is pending; 0 when none is or the file cannot be read.
std::uintmax_t upgrade_backup_bytes(const std::filesystem::path& database_path);
// What a pending upgrade needs on the disk, 0 when none is pending: the backup, and the log its
// migrations write before it is copied back, up to twice the database's pages (a table rebuilt
// whole is a new copy of it and a change of every page it held), with 1 MiB for the log's index
// and the backup's check. A start refused for a full disk names it as what the step needs.
std::uintmax_t upgrade_room_bytes(const std::filesystem::path& database_path);

// An identifier for SQL text: in double quotation marks, inner ones doubled.
std::string quote_identifier(std::string_view name);

// The SQLite failure text: "error returned from database: (code: N) message".
std::string sqlite_failure_text(sqlite3* db, int rc);
[[noreturn]] void throw_sqlite(sqlite3* db, int rc);
// The failure text carried by a "DATABASE" error (its message without the user-facing prefix).
std::string database_failure_text(const AppError& error);

}  // namespace halvesta::store
