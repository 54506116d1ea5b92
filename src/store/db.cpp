#include "store/db.h"
#include "store/damage_check.h"
#include "stored_texts/stored_text.h"

#include "base/unique_fd.h"
#include "store/asset_backfill.h"
#include "store/database_files.h"
#include "kept_views/kept_view.h"
#include "store/log_writes.h"
#include "store/migration_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace halvesta::store {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";
constexpr std::string_view kTimedOut = "pool timed out while waiting for an open connection";
constexpr std::string_view kClosed = "attempted to acquire a connection on a closed pool";
constexpr std::string_view kSameThread =
    "this thread already holds the connection; a second lease on it would wait for itself";

// The path as SQLite receives it: its raw bytes. SQLite here treats names that begin with
// "file:" as URIs, so such a relative path is anchored with "./".
std::string sqlite_path(const fs::path& path) {
  const std::string& bytes = path.native();
  return bytes.starts_with("file:") ? "./" + bytes : bytes;
}

void exec_on(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db, rc);
}

// Best effort, for destructors: a transaction that is still open is rolled back.
void rollback_if_open(sqlite3* db) noexcept {
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Without the connection's own mutex: the lease already hands it to one thread at a time (the
// reaper and `close` touch it only while no lease is out), and every value read would take it.
sqlite3* open_connection(const fs::path& path, const ConnectionOptions& options) {
  const int flags = SQLITE_OPEN_NOMUTEX | (options.read_only ? SQLITE_OPEN_READONLY
                                                             : SQLITE_OPEN_READWRITE |
                                                                   (options.create ? SQLITE_OPEN_CREATE : 0));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(sqlite_path(path).c_str(), &db, flags, store_vfs());
  if (rc != SQLITE_OK) {
    std::string text = sqlite_failure_text(db, rc);
    sqlite3_close_v2(db);
    throw AppError::database(text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  try {
    if (options.wal) exec_on(db, "PRAGMA journal_mode=WAL");
    if (options.foreign_keys) exec_on(db, "PRAGMA foreign_keys=ON");
    exec_on(db, "PRAGMA cache_size=" + std::to_string(-options.cache_kib));
    register_stored_text(db);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}

bool connection_answers(sqlite3* db) { return sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK; }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

[[noreturn]] void decode_failure(std::string_view column, std::string_view reason) {
  throw AppError::database("error occurred while decoding column " + std::string(column) + ": " +
                           std::string(reason));
}

}  // namespace

namespace {
// Set by the commit gate on the thread whose commit it refused: the damage that the refusal stands for.
thread_local std::optional<AppError> refused_commit;
}  // namespace

std::string sqlite_failure_text(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return "error returned from database: (code: " + std::to_string(code) + ") " + message;
}

namespace {
// A damaged page met by a statement on a store whose damage check is due: the check's verdict,
// waited for (defined with the pool below).
std::optional<AppError> damage_met(sqlite3* db);

// The failure of a call that returned `rc`: the damage when the commit gate refused the commit, or
// when the statement met a damaged page while the check ran (told as the check tells it).
AppError sqlite_failure(sqlite3* db, int rc) {
  if (refused_commit) {
    AppError damage = std::move(*refused_commit);
    refused_commit.reset();
    if (db && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK) return damage;
  }
  if (const int code = (db ? sqlite3_extended_errcode(db) : rc) & 0xff; code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
    if (std::optional<AppError> damage = damage_met(db)) return *damage;
  // A full disk is told as one, with the disk's room, as a failure that can be sent again.
  if ((db ? sqlite3_extended_errcode(db) : rc) == SQLITE_FULL)
    if (const char* file = db ? sqlite3_db_filename(db, "main") : nullptr; file && *file)
      return AppError::database(full_disk_failure_text(fs::path(file), sqlite_failure_text(db, rc)))
          .with_error_number(ENOSPC);
  return AppError::database(sqlite_failure_text(db, rc));
}
}  // namespace

void throw_sqlite(sqlite3* db, int rc) { throw sqlite_failure(db, rc); }

std::string database_failure_text(const AppError& error) {
  static const std::string prefix = AppError::database("").message();
  const std::string& m = error.message();
  return error.code() == "DATABASE" && m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

// ---------------------------------------------------------------------------------------------
// Copies the write-ahead log back into the database on a thread and connection of its own after a
// large commit, so the commit's caller does not wait for the copy: a passive checkpoint, which
// neither waits for nor blocks the writer, on a connection opened for the pass and closed after it
// (no snapshot is kept between passes). Frames written meanwhile are left to the next pass, or to
// the log's size bound on the writer's side. Once everything is copied, the writer's next
// transaction starts the log again from its beginning.

class LogCopier {
  static constexpr int kCatchUpPasses = 8;

 public:
  explicit LogCopier(fs::path path) : path_(std::move(path)) {}
  ~LogCopier() { stop(); }
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // Asks for a pass (one more after the one running, if any); the thread starts on first use.
  void due() {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    due_ = true;
    wake_.notify_one();
  }
  // Waits for a pass in progress to end; a pass asked for and not begun is dropped.
  void wait_idle() {
    std::unique_lock lock(mu_);
    due_ = false;
    idle_.wait(lock, [this] { return !running_; });
  }
  // Waits for a pass in progress and ends the thread; later `due` calls are ignored.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || due_; });
      if (stopping_) return;
      due_ = false;
      running_ = true;
      lock.unlock();
      sqlite3* db = nullptr;
      // A first read opens the log on the new connection; its snapshot ends with the statement.
      // Passes again while commits made during the last one left frames behind (a few at most),
      // so that the writer's next transaction finds everything copied and writes the log again
      // from its start; bounded, for frames a reader keeps from being copied.
      if (sqlite3_open_v2(sqlite_path(path_).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
        for (int pass = 0, frames = 0, copied = 0; pass < kCatchUpPasses; ++pass)
          if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK ||
              copied >= frames)
            break;
      sqlite3_close_v2(db);
      lock.lock();
      running_ = false;
      idle_.notify_all();
    }
  }

  const fs::path path_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  bool due_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The pool of one connection. Waiting callers hold a ticket in `queue`; the connection goes to
// the ticket `next_served` names only: the first foreground ticket, unless background ones have
// been passed over `kForegroundTurns` times in a row, then the first background ticket. A caller
// that times out leaves the queue and wakes the others so the next ticket can move up.

namespace {
thread_local bool background_thread = false;
}

BackgroundLeases::BackgroundLeases() : previous_(std::exchange(background_thread, true)) {}
BackgroundLeases::~BackgroundLeases() { background_thread = previous_; }

namespace {
// Which pool each open connection belongs to, for a failure that only knows its connection.
std::mutex known_mu;
std::unordered_map<sqlite3*, detail::Pool*> known_connections;
void know_connection(sqlite3* conn, detail::Pool* pool) {
  std::lock_guard lock(known_mu);
  known_connections[conn] = pool;
}
void forget_connection(sqlite3* conn) {
  std::lock_guard lock(known_mu);
  known_connections.erase(conn);
}
}  // namespace

struct detail::Pool {
  Pool(fs::path p, ConnectionOptions c, PoolOptions o)
      : path(std::move(p)), connection(c), options(o), reaper([this] { reap(); }) {}
  ~Pool() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    reaper.join();
    copier.stop();
    if (conn) drop_connection();
  }

  // `writes`: the caller means to commit a change, so while the damage check runs it keeps its
  // place in line without the connection, and the callers behind it are served meanwhile.
  sqlite3* acquire(bool writes = false);
  void release() noexcept;
  static int gate_commit(void* arg);
  void gate_connection(bool on);
  void close();
  void refresh_connection();
  void reap();
  void drop_connection() {
    forget_connection(conn);
    sqlite3_close_v2(conn);
    conn = nullptr;
  }

  const fs::path path;
  const ConnectionOptions connection;
  const PoolOptions options;

  struct Waiter {
    std::uint64_t ticket;
    bool background;
    bool writes;  // served only once the damage check has given its verdict
  };
  static constexpr std::uint64_t kNoTicket = ~std::uint64_t{0};
  // The ticket the connection goes to next: none when every waiter is a write held for the verdict.
  std::uint64_t next_served() const {
    const bool held = verdict.load() == kPending;
    const auto foreground = std::find_if(queue.begin(), queue.end(),
                                         [&](const Waiter& w) { return !w.background && !(held && w.writes); });
    const auto background = std::find_if(queue.begin(), queue.end(),
                                         [&](const Waiter& w) { return w.background && !(held && w.writes); });
    if (foreground == queue.end()) return background == queue.end() ? kNoTicket : background->ticket;
    if (background == queue.end() || passed_over < kForegroundTurns) return foreground->ticket;
    return background->ticket;
  }

  // Why later leases fail: the closed-pool text, or the damage the check beside the store found.
  AppError closed_error() const { return damage ? *damage : AppError::database(kClosed); }
  void settle_damage(std::optional<AppError> found);
  // Runs what waits for the verdict (`after_verdict`), with `lock` let go meanwhile.
  void run_after_verdict(std::unique_lock<std::mutex>& lock);

  std::mutex mu;
  std::condition_variable cv;  // the connection came back, the pool closed, the check's verdict, or the reaper stops
  std::deque<Waiter> queue;
  std::uint64_t next_ticket = 0;
  int passed_over = 0;  // foreground turns given in a row while a background caller waited
  bool leased = false;
  std::thread::id holder;
  bool closed = false;
  bool stopping = false;
  // The damage check left to the caller (store/damage_check): while it runs, a commit that changed
  // rows waits for its verdict; once it found damage, the pool is closed with that damage as the
  // reason and a commit is refused. `verdict` is read without `mu` by the commit gate's first test.
  enum Verdict : int { kNoneDue = 0, kPending = 1, kDamaged = 2 };
  std::atomic<int> verdict{kNoneDue};
  std::optional<AppError> damage;
  std::size_t awaiting_verdict = 0;  // commits waiting in the gate
  std::vector<std::function<void()>> after_verdict;  // work parked until the verdict
  // The pool whose damage check tells the damage its connections meet: its own, or the store's
  // for a pool beside a lease (`Store::beside`).
  std::shared_ptr<Pool> teller;
  std::int64_t changes_committed = 0;  // the connection's total changes at its last commit (holder only)
  bool gating = false;                 // the gate's hooks are on `conn` (holder only)
  bool rows_changed = false;           // the row hook saw a change since the last commit (holder only)
  // Touched without `mu` only by the lease holder, while `leased` is set.
  sqlite3* conn = nullptr;
  const std::shared_ptr<KeptViews> kept = make_kept_views();
  bool unsynced = false;              // an `UnsyncedCommits` is alive on the lease
  bool last_commit_unsynced = false;  // the last commit was made while it was
  std::int64_t log_asked = 0;         // the log's size when a copy beside the caller was last asked for
  std::int64_t log_end_asked = 0;     // where the log's writes ended then (`log_written_end`)
  LogCopier copier{path};
  SteadyClock::time_point opened_at;
  SteadyClock::time_point released_at;
  std::thread reaper;  // last member: started once the rest is built
};

sqlite3* detail::Pool::acquire(bool writes) {
  std::unique_lock lock(mu);
  if (closed) throw closed_error();
  if (leased && holder == std::this_thread::get_id()) throw AppError::database(kSameThread);
  const std::uint64_t ticket = next_ticket++;
  queue.push_back({ticket, background_thread, writes});
  const auto mine = [&] {
    return std::find_if(queue.begin(), queue.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  };
  const auto leave = [&] {
    queue.erase(mine());
    cv.notify_all();
  };
  // A write waits for the verdict as long as a commit in the gate would (the check reads the whole
  // file), and only then for its turn.
  if (writes && verdict.load() == kPending) {
    ++awaiting_verdict;
    cv.wait(lock, [&] { return closed || verdict.load() != kPending; });
    --awaiting_verdict;
  }
  const auto my_turn = [&] { return closed || (!leased && next_served() == ticket); };
  if (!cv.wait_for(lock, options.acquire_timeout, my_turn)) {
    leave();
    throw AppError::database(kTimedOut);
  }
  if (closed) {
    leave();
    throw closed_error();
  }
  queue.erase(mine());
  const bool background_waits = std::any_of(queue.begin(), queue.end(), [](const Waiter& w) { return w.background; });
  passed_over = background_thread || !background_waits ? 0 : passed_over + 1;
  leased = true;
  holder = std::this_thread::get_id();
  lock.unlock();
  try {
    refresh_connection();
  } catch (...) {
    lock.lock();
    leased = false;
    holder = {};
    cv.notify_all();
    throw;
  }
  return conn;
}

// Runs for the new lease holder: retires an old, idle or broken connection and opens one when
// there is none, with the same settings every time.
void detail::Pool::refresh_connection() {
  const auto now = SteadyClock::now();
  if (conn && (now - opened_at >= options.max_lifetime || now - released_at >= options.idle_timeout ||
               !connection_answers(conn)))
    drop_connection();
  if (!conn) {
    conn = open_connection(path, connection);
    know_connection(conn, teller ? teller.get() : this);
    opened_at = SteadyClock::now();
    watch_connection(*kept, conn);
    gating = false;
  }
  // The gate's hooks are on while a damage check is due, and off once it passed (a row hook costs
  // every write a call and whole-table deletes their shortcut).
  if (const bool due = verdict.load() != kNoneDue; due != gating) gate_connection(due);
}

namespace {
#ifdef SQLITE_ENABLE_PREUPDATE_HOOK
// SQLite's preupdate hook: called before every row a statement changes, in any table.
constexpr bool kEveryRowSeen = true;
void row_changing(void* arg, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64) {
  *static_cast<bool*>(arg) = true;
}
#else
constexpr bool kEveryRowSeen = false;
#endif

// Whether a statement is committing a write of its own: an autocommit statement that may write is
// still running while its commit does. (COMMIT, RELEASE and the other transaction controls are
// read-only to SQLite, and a transaction's own statements have finished by its commit.)
bool write_committing(sqlite3* conn) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(conn, nullptr); st; st = sqlite3_next_stmt(conn, st))
    if (sqlite3_stmt_busy(st) && !sqlite3_stmt_readonly(st)) return true;
  return false;
}
}  // namespace

void detail::Pool::gate_connection(bool on) {
  sqlite3_commit_hook(conn, on ? gate_commit : nullptr, on ? this : nullptr);
#ifdef SQLITE_ENABLE_PREUPDATE_HOOK
  sqlite3_preupdate_hook(conn, on ? row_changing : nullptr, on ? &rows_changed : nullptr);
#endif
  gating = on;
  rows_changed = false;
  changes_committed = sqlite3_total_changes64(conn);
}

// The commit hook while the damage check runs beside the store: a commit that changed rows waits
// for the verdict and is refused (rolled back) when the file was found damaged, so nothing is
// acknowledged that a restored backup would lose. A transaction that changed nothing (a start's
// recovery that found no task) goes on at once. Changed rows are what the preupdate hook saw, in
// every table and whole-table deletes included, or the changes of the transaction's finished
// statements (SQLite counts an autocommit statement's own only after its commit). A library built
// without that hook has only the update hook, blind to WITHOUT ROWID tables and to a whole-table
// delete: there every autocommit write waits, whatever it changed.
int detail::Pool::gate_commit(void* arg) {
  Pool& pool = *static_cast<Pool*>(arg);
  if (pool.verdict.load() == kNoneDue) return 0;
  const std::int64_t changes = sqlite3_total_changes64(pool.conn);
  const bool seen = std::exchange(pool.rows_changed, false);
  const bool changed = seen || changes != pool.changes_committed ||
                       (!kEveryRowSeen && (rows_written(*pool.kept) || write_committing(pool.conn)));
  if (!changed) return 0;
  std::unique_lock lock(pool.mu);
  ++pool.awaiting_verdict;
  pool.cv.wait(lock, [&] { return pool.verdict.load() != kPending; });
  --pool.awaiting_verdict;
  if (pool.damage) {
    refused_commit = *pool.damage;
    return 1;
  }
  pool.changes_committed = changes;
  return 0;
}

void detail::Pool::settle_damage(std::optional<AppError> found) {
  std::unique_lock lock(mu);
  if (verdict.load() != kPending) return;
  if (found) {
    damage = std::move(found);
    closed = true;
    verdict = kDamaged;
  } else {
    verdict = kNoneDue;
  }
  cv.notify_all();
  // A lease held now ends on the damage (its next statement or commit is refused) and its connection
  // is closed as it is given back.
  if (damage && !leased) {
    copier.stop();
    if (conn) drop_connection();
  }
  run_after_verdict(lock);
}

void detail::Pool::run_after_verdict(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> parked = std::exchange(after_verdict, {});
  if (parked.empty()) return;
  lock.unlock();
  for (std::function<void()>& then : parked) {
    try {
      then();
    } catch (...) {
      // Its own to answer; the rest still run.
    }
  }
  lock.lock();
}

namespace {
// The lease holder's connection met a damaged page: while the check beside the store has not given
// its verdict, wait for it (the check reads on a connection of its own), so the caller is answered
// with the damage as every other caller is, not with SQLite's text.
std::optional<AppError> damage_met(sqlite3* db) {
  detail::Pool* pool = nullptr;
  {
    std::lock_guard lock(known_mu);
    if (const auto it = known_connections.find(db); it != known_connections.end()) pool = it->second;
  }
  if (!pool || pool->verdict.load() == detail::Pool::kNoneDue) return std::nullopt;
  std::unique_lock lock(pool->mu);
  ++pool->awaiting_verdict;
  pool->cv.wait(lock, [&] { return pool->verdict.load() != detail::Pool::kPending; });
  --pool->awaiting_verdict;
  return pool->damage;
}
}  // namespace

void detail::Pool::release() noexcept {
  rollback_if_open(conn);
  rows_changed = false;  // what was changed and not committed is rolled back
  try {
    if (conn) Lease::bound_log_on(*this);
  } catch (...) {
    // Best effort: the next commit checks again.
  }
  std::lock_guard lock(mu);
  released_at = SteadyClock::now();
  if (conn && (closed || released_at - opened_at >= options.max_lifetime)) {
    if (closed) copier.stop();
    drop_connection();
  }
  leased = false;
  holder = {};
  cv.notify_all();
}

void detail::Pool::close() {
  std::unique_lock lock(mu);
  closed = true;
  cv.notify_all();
  run_after_verdict(lock);  // they meet the closed pool
  if (leased && holder == std::this_thread::get_id()) return;  // closed when that lease ends
  cv.wait(lock, [&] { return !leased; });
  copier.stop();
  if (conn) drop_connection();
}

// Closes the connection once it has been unused for the idle time or has reached its age.
void detail::Pool::reap() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (!leased && conn) {  // `conn` belongs to the holder while leased
      const auto due = std::min(released_at + options.idle_timeout, opened_at + options.max_lifetime);
      if (SteadyClock::now() >= due) {
        drop_connection();
        continue;
      }
      cv.wait_until(lock, due);
    } else {
      cv.wait(lock);
    }
  }
}

// ---------------------------------------------------------------------------------------------

Store Store::open_pool(const fs::path& database_path, const ConnectionOptions& connection, const PoolOptions& pool) {
  Store store(std::make_shared<detail::Pool>(database_path, connection, pool));
  { Lease first = store.lease(); }
  return store;
}

Lease Store::lease() const {
  sqlite3* conn = pool_->acquire();
  return Lease(pool_, conn);
}

Lease Store::write_lease() const {
  sqlite3* conn = pool_->acquire(true);
  return Lease(pool_, conn);
}

const fs::path& Store::path() const { return pool_->path; }

const fs::path& Lease::path() const { return pool_->path; }

void Store::close() { pool_->close(); }

void Store::await_damage_check() {
  Lease db = lease();
  std::lock_guard lock(pool_->mu);
  pool_->verdict = detail::Pool::kPending;
  pool_->gate_connection(true);
}

void Store::damage_checked(std::optional<AppError> damage) { pool_->settle_damage(std::move(damage)); }

std::optional<AppError> Store::damage_verdict() const {
  std::unique_lock lock(pool_->mu);
  pool_->cv.wait(lock, [&] { return pool_->verdict.load() != detail::Pool::kPending; });
  return pool_->damage;
}

std::size_t Store::awaiting_verdict() const {
  std::lock_guard lock(pool_->mu);
  return pool_->awaiting_verdict;
}

bool Store::after_verdict(std::function<void()> then) {
  std::lock_guard lock(pool_->mu);
  if (pool_->closed || pool_->verdict.load() != detail::Pool::kPending) return false;
  pool_->after_verdict.push_back(std::move(then));
  return true;
}

Store Store::beside(const Lease& lease, std::int64_t cache_kib) {
  const ConnectionOptions connection{.read_only = true,
                                     .create = false,
                                     .wal = false,
                                     .foreign_keys = false,
                                     .bounds_log = false,
                                     .cache_kib = cache_kib};
  auto pool = std::make_shared<detail::Pool>(lease.path(), connection, PoolOptions{});
  pool->teller = lease.pool_;
  Store store(std::move(pool));
  { Lease first = store.lease(); }  // a file that cannot be opened fails here
  return store;
}

std::size_t Store::queued() const {
  std::lock_guard lock(pool_->mu);
  return pool_->queue.size();
}

// ---------------------------------------------------------------------------------------------

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)), idle_(std::move(other.idle_)) {}

Lease::~Lease() {
  if (pool_) pool_->release();
}

namespace detail {
struct IdleStatements {
  bool open = true;
  std::unordered_multimap<std::string, sqlite3_stmt*> kept;
  void finalize_all() {
    for (auto& entry : kept) sqlite3_finalize(entry.second);
    kept.clear();
  }
};
}  // namespace detail

namespace {
std::atomic<PreparedTexts*> gathering{nullptr};
}  // namespace

struct PreparedTexts::State {
  mutable std::mutex mutex;
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
};

PreparedTexts::PreparedTexts() : state_(std::make_unique<State>()) {
  PreparedTexts* none = nullptr;
  if (!gathering.compare_exchange_strong(none, this)) throw std::logic_error("statement texts are gathered already");
}

PreparedTexts::~PreparedTexts() { gathering.store(nullptr); }

std::vector<std::string> PreparedTexts::texts() const {
  std::lock_guard lock(state_->mutex);
  return state_->texts;
}

void PreparedTexts::record(std::string_view sql) {
  std::lock_guard lock(state_->mutex);
  std::string text(sql);
  if (state_->seen.insert(text).second) state_->texts.push_back(std::move(text));
}

void Lease::refuse_if_damaged() const {
  if (pool_->verdict.load() != detail::Pool::kDamaged) return;
  std::lock_guard lock(pool_->mu);
  throw *pool_->damage;
}

Statement Lease::prepare(std::string_view sql) {
  refuse_if_damaged();
  if (PreparedTexts* texts = gathering.load()) texts->record(sql);
  sqlite3_stmt* stmt = nullptr;
  if (idle_) {
    std::string text(sql);
    if (const auto it = idle_->kept.find(text); it != idle_->kept.end()) {
      stmt = it->second;
      idle_->kept.erase(it);
    } else {
      const int rc = sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
      if (rc != SQLITE_OK) throw_sqlite(conn_, rc);
    }
    Statement st(conn_, stmt);
    st.idle_ = idle_;
    st.sql_ = std::move(text);
    return st;
  }
  const int rc = sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(conn_, rc);
  return Statement(conn_, stmt);
}

ReusedStatements::ReusedStatements(Lease& lease) : lease_(lease) {
  if (!lease_.idle_) lease_.idle_ = std::make_shared<detail::IdleStatements>();
}

ReusedStatements::~ReusedStatements() {
  if (!lease_.idle_) return;
  lease_.idle_->open = false;
  lease_.idle_->finalize_all();
  lease_.idle_.reset();
}

void Lease::exec(std::string_view sql) {
  refuse_if_damaged();
  exec_on(conn_, std::string(sql));
}

std::int64_t Lease::last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_); }

int Lease::changes() const { return sqlite3_changes(conn_); }

detail::KeptViews& Lease::kept_views() const { return *pool_->kept; }

namespace {
std::int64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}
}  // namespace

void Lease::bound_log() { bound_log_on(*pool_); }

void Lease::bound_log_on(detail::Pool& pool) {
  if (!pool.last_commit_unsynced) bound_log_of(pool, true);
}

void Lease::bound_unsynced_log() { bound_log_of(*pool_, false); }

void Lease::wait_for_log_copy() { pool_->copier.wait_idle(); }

namespace {
constexpr std::int64_t kMiB = 1 << 20;
// SQLite's automatic checkpoint copies the log back inside the commit that brings it to 1,000
// frames (about 4 MiB of 4 KiB pages), syncing the database there: a stall of the write that
// happens to reach it. Each time the log's writes from its start reach this much more, the copy
// is made beside the caller instead, so that the log starts again before a commit reaches that
// count (or the automatic checkpoint finds next to nothing left to copy).
constexpr std::int64_t kCopyEvery = kMiB;
// The log's bound: a tenth of the database, at least 4 MiB, at most 64 MiB.
std::int64_t log_limit(const std::string& database) {
  return std::clamp<std::int64_t>(file_size(database) / 10, 4 * kMiB, 64 * kMiB);
}
}  // namespace

bool Lease::log_past_bound(int times) const {
  const std::string database = pool_->path.native();
  return file_size(database + "-wal") > times * log_limit(database);
}

void Lease::bound_log_of(detail::Pool& pool, bool copy_beside) {
  sqlite3* conn = pool.conn;
  if (!conn || pool.connection.read_only || !pool.connection.wal || !pool.connection.bounds_log ||
      !sqlite3_get_autocommit(conn))
    return;
  if (copy_beside) {
    const std::int64_t end = log_written_end(conn);
    if (end < pool.log_end_asked) pool.log_end_asked = 0;  // written again from its start
    if (end >= pool.log_end_asked + kCopyEvery) {
      pool.copier.due();
      pool.log_end_asked = end;
    }
  }
  const std::string database = pool.path.native();
  const std::int64_t log = file_size(database + "-wal");
  if (log <= 4 * kMiB) return;
  const std::int64_t limit = log_limit(database);
  if (log <= limit) {
    // Within the bound: copied back beside the caller, when the log grew since the last copy. A log
    // written again from its start after a copy keeps its size, and the automatic checkpoint keeps
    // what it holds then to its own bound: a pass for each of those commits would open a
    // connection and sync the database file beside every caller, and copy next to nothing.
    if (copy_beside) {
      if (log != pool.log_asked) pool.copier.due();
      pool.log_asked = log;
    }
    return;
  }
  // Past the bound the copy is made here, after the pass beside the caller has ended (its copy
  // is then not made twice). Without waiting: a reader of another connection keeps the log for now.
  pool.copier.wait_idle();
  sqlite3_busy_timeout(conn, 0);
  sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn, static_cast<int>(pool.connection.busy_timeout.count()));
}

namespace {
std::mutex sync_observer_mu;
std::function<void(std::uintmax_t)> sync_observer;
}  // namespace

void observe_log_syncs(std::function<void(std::uintmax_t)> observer) {
  std::lock_guard lock(sync_observer_mu);
  sync_observer = std::move(observer);
}

void sync_log(const fs::path& database_path) {
  fs::path log = database_path;
  log += "-wal";
  const base::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    throw AppError::os_error(errno);
  }
  struct stat st {};
  const std::uintmax_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  if (::fsync(fd.get()) != 0) throw AppError::os_error(errno);
  std::lock_guard lock(sync_observer_mu);
  if (sync_observer) sync_observer(size);
}

UnsyncedCommits::UnsyncedCommits(Lease& lease) : lease_(lease) {
  lease_.exec("PRAGMA synchronous=NORMAL");
  lease_.exec("PRAGMA wal_autocheckpoint=0");
  lease_.pool_->unsynced = true;
}

UnsyncedCommits::~UnsyncedCommits() {
  lease_.pool_->unsynced = false;
  try {
    lease_.exec("PRAGMA wal_autocheckpoint=1000");
    lease_.exec("PRAGMA synchronous=FULL");
  } catch (const AppError&) {
    // The lease's end retires a connection that no longer answers.
  }
}

namespace {
// Pages (negative: KiB) the cache may hold while `LargeCommits` lives.
constexpr const char* kLargeCommitCache = "PRAGMA cache_size=-65536";
}  // namespace

namespace {
std::int64_t setting(Lease& lease, const char* sql) {
  Statement st = lease.prepare(sql);
  st.require_row();
  return st.int64_at(0);
}
}  // namespace

LargeCommits::LargeCommits(Lease& lease) : lease_(lease) {
  cache_size_ = setting(lease_, "PRAGMA cache_size");
  autocheckpoint_ = setting(lease_, "PRAGMA wal_autocheckpoint");
  lease_.exec("PRAGMA wal_autocheckpoint=0");
  lease_.exec(kLargeCommitCache);
}

LargeCommits::~LargeCommits() {
  try {
    lease_.exec("PRAGMA cache_size=" + std::to_string(cache_size_));
    lease_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_));
  } catch (const AppError&) {
    // The lease's end retires a connection that no longer answers.
  }
}

PassingRead::PassingRead(Lease& lease, std::int64_t kib) : lease_(lease) {
  if (sqlite3_txn_state(lease_.raw(), "main") == SQLITE_TXN_WRITE) return;
  const std::int64_t own = setting(lease_, "PRAGMA cache_size");
  if (own < 0 && -own <= kib) return;  // already as small
  lease_.exec("PRAGMA cache_size=" + std::to_string(-kib));
  cache_size_ = own;
}

PassingRead::~PassingRead() {
  if (!cache_size_) return;
  try {
    lease_.exec("PRAGMA cache_size=" + std::to_string(*cache_size_));
  } catch (const AppError&) {
    // The lease's end retires a connection that no longer answers.
  }
}

// ---------------------------------------------------------------------------------------------

ReadBeside::ReadBeside(Lease& lease, std::int64_t cache_kib, bool beside, std::function<void(Lease&)> read)
    : lease_(lease), read_(std::move(read)) {
  if (!beside || sqlite3_txn_state(lease_.raw(), "main") == SQLITE_TXN_WRITE) return;
  try {
    store_ = Store::beside(lease_, cache_kib);
  } catch (const AppError&) {
    return;  // no connection: read on the lease
  }
  work_.emplace([this] {
    Lease own = store_->lease();
    read_(own);
  });
  done_ = true;
}

ReadBeside::~ReadBeside() { end_beside(); }

void ReadBeside::end_beside() noexcept {
  work_.reset();
  if (store_) {
    store_->close();
    store_.reset();
  }
}

void ReadBeside::finish() {
  if (!done_) {
    done_ = true;
    return read_(lease_);
  }
  if (!work_) return;
  try {
    work_->wait();
  } catch (...) {
    end_beside();
    throw;
  }
  end_beside();
}

// ---------------------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      idle_(std::move(other.idle_)),
      sql_(std::move(other.sql_)),
      names_(std::move(other.names_)),
      next_name_(std::exchange(other.next_name_, 0)),
      names_repeat_(other.names_repeat_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    idle_ = std::move(other.idle_);
    sql_ = std::move(other.sql_);
    names_ = std::move(other.names_);
    next_name_ = std::exchange(other.next_name_, 0);
    names_repeat_ = other.names_repeat_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ && idle_ && idle_->open) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    try {
      idle_->kept.emplace(std::move(sql_), stmt_);
      stmt_ = nullptr;
    } catch (...) {  // no memory to keep it: finalized below like any other
    }
  }
  sqlite3_finalize(std::exchange(stmt_, nullptr));
  idle_.reset();
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw_sqlite(db, rc);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// An empty view may have no data pointer, which SQLite would bind as NULL: use "" instead.
Statement& Statement::bind(int index, std::string_view text) {
  check_bind(db_, sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view text) {
  check_bind(db_, sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC,
                                      SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check_bind(db_, sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  if (!stmt_) return false;  // the text held no statement
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  AppError failure = sqlite_failure(db_, rc);
  sqlite3_reset(stmt_);
  throw failure;
}

void Statement::require_row() {
  if (!step()) throw AppError::database(kNoRows);
}

int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

// A statement's result columns are fixed when it is prepared; a count that differs (a statement
// prepared again after a schema change) reads them again.
const std::vector<std::string>& Statement::column_names() const {
  const int n = column_count();
  if (names_.size() != static_cast<std::size_t>(n)) {
    names_.clear();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names_.emplace_back(name ? name : "");
    }
    next_name_ = 0;
    names_repeat_ = false;
    for (std::size_t i = 0; i < names_.size() && !names_repeat_; ++i)
      for (std::size_t j = 0; j < i && !names_repeat_; ++j) names_repeat_ = names_[i] == names_[j];
  }
  return names_;
}

int Statement::find_column(std::string_view name) const {
  const std::vector<std::string>& names = column_names();
  const std::size_t n = names.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (next_name_ + k) % n;
    if (names[i] == name) {
      next_name_ = names_repeat_ || i + 1 == n ? 0 : i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool Statement::has_column(std::string_view name) const { return find_column(name) >= 0; }

int Statement::column_index(std::string_view name) const {
  const int i = find_column(name);
  if (i < 0) throw AppError::database("no column found for name: " + std::string(name));
  return i;
}

int Statement::checked_index(int column) const {
  const int n = column_count();
  if (column < 0 || column >= n)
    throw AppError::database("column index out of bounds: the len is " + std::to_string(n) + ", but the index is " +
                             std::to_string(column));
  return column;
}

namespace {

// Checks the stored type of a value against the accepted ones; NULL is refused here.
void expect_type(sqlite3_stmt* stmt, int i, std::string_view column, std::initializer_list<int> accepted,
                 const char* wanted) {
  const int type = sqlite3_column_type(stmt, i);
  if (type == SQLITE_NULL) decode_failure(column, "unexpected null");
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end())
    decode_failure(column, std::string("mismatched types; expected ") + wanted + ", found " + type_name(type));
}

std::string_view text_view_value(sqlite3_stmt* stmt, int i, std::string_view column) {
  expect_type(stmt, i, column, {SQLITE_TEXT}, "TEXT");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))};
}

std::string text_value(sqlite3_stmt* stmt, int i, std::string_view column) {
  return std::string(text_view_value(stmt, i, column));
}

std::int64_t int64_value(sqlite3_stmt* stmt, int i, std::string_view column) {
  expect_type(stmt, i, column, {SQLITE_INTEGER}, "INTEGER");
  return sqlite3_column_int64(stmt, i);
}

std::string blob_value(sqlite3_stmt* stmt, int i, std::string_view column) {
  expect_type(stmt, i, column, {SQLITE_BLOB, SQLITE_TEXT}, "BLOB");
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
  return p ? std::string(p, size) : std::string();
}

}  // namespace

bool Statement::is_null(std::string_view name) const {
  return sqlite3_column_type(stmt_, column_index(name)) == SQLITE_NULL;
}

std::string Statement::text(std::string_view name) const { return text_value(stmt_, column_index(name), name); }

std::optional<std::string> Statement::opt_text(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return text(name);
}

std::string_view Statement::text_view(std::string_view name) const {
  return text_view_value(stmt_, column_index(name), name);
}

std::optional<std::string_view> Statement::opt_text_view(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return text_view(name);
}

std::int64_t Statement::int64(std::string_view name) const { return int64_value(stmt_, column_index(name), name); }

std::optional<std::int64_t> Statement::opt_int64(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return int64(name);
}

double Statement::real(std::string_view name) const {
  const int i = column_index(name);
  expect_type(stmt_, i, name, {SQLITE_FLOAT, SQLITE_INTEGER}, "REAL");
  return sqlite3_column_double(stmt_, i);
}

std::string Statement::blob(std::string_view name) const { return blob_value(stmt_, column_index(name), name); }

std::string Statement::text_at(int column) const {
  const int i = checked_index(column);
  return text_value(stmt_, i, column_names()[static_cast<std::size_t>(i)]);
}

std::string_view Statement::text_view_at(int column) const {
  const int i = checked_index(column);
  return text_view_value(stmt_, i, column_names()[static_cast<std::size_t>(i)]);
}

std::vector<std::string> Statement::first_texts() {
  std::vector<std::string> out;
  while (step()) out.push_back(text_at(0));
  return out;
}

std::int64_t Statement::int64_at(int column) const {
  const int i = checked_index(column);
  return int64_value(stmt_, i, column_names()[static_cast<std::size_t>(i)]);
}

double Statement::real_at(int column) const {
  const int i = checked_index(column);
  expect_type(stmt_, i, column_names()[static_cast<std::size_t>(i)], {SQLITE_FLOAT, SQLITE_INTEGER}, "REAL");
  return sqlite3_column_double(stmt_, i);
}

std::string Statement::blob_at(int column) const {
  const int i = checked_index(column);
  return blob_value(stmt_, i, column_names()[static_cast<std::size_t>(i)]);
}

bool Statement::is_null_at(int column) const {
  return sqlite3_column_type(stmt_, checked_index(column)) == SQLITE_NULL;
}

// ---------------------------------------------------------------------------------------------

Transaction::Transaction(Lease& lease, Mode mode) : lease_(lease) {
  lease_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) rollback_if_open(lease_.raw());
}

void Transaction::commit() {
  try {
    lease_.exec("COMMIT");
  } catch (...) {
    // What was kept beside the store from inside the transaction goes with it.
    detail::commit_ended(lease_.kept_views(), false);
    throw;
  }
  open_ = false;
  detail::commit_ended(lease_.kept_views(), true);
  lease_.pool_->last_commit_unsynced = lease_.pool_->unsynced;
  lease_.bound_log();
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

Savepoint::Savepoint(Lease& lease, std::string name) : lease_(lease), name_(quote_identifier(name)) {
  lease_.exec("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  if (!open_) return;
  detail::savepoint_rolled_back(lease_.kept_views());
  const std::string sql = "ROLLBACK TO " + name_ + "; RELEASE " + name_;
  sqlite3_exec(lease_.raw(), sql.c_str(), nullptr, nullptr, nullptr);
}

void Savepoint::release() {
  lease_.exec("RELEASE " + name_);
  open_ = false;
}

// ---------------------------------------------------------------------------------------------

// Opening: backup and gates before an upgrade, the migrations inside the foreign-key window,
// the check after it, then the asset backfill.

namespace {

constexpr std::string_view kBackupFailed = "升级前备份完整性校验失败";
constexpr std::string_view kGateRefused = "旧库存在归属或外键错误；已保存备份，停止升级";
constexpr std::string_view kDanglingAfterRebuild = "照片表重建后存在悬挂引用；已保存备份，停止升级";
constexpr std::string_view kEmptyFile = "数据库文件为空（0 字节），不是可用的项目库；未用新的空库替换它";
constexpr std::string_view kDamagedFile = "数据库文件已损坏，未打开：";

std::int64_t count_of(Lease& db, const std::string& sql, std::string_view param = {}) {
  Statement st = db.prepare(sql);
  if (!param.empty()) st.bind(1, param);
  st.require_row();
  return st.int64_at(0);
}

bool ledger_exists(Lease& db) {
  return count_of(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", kLedgerTable) > 0;
}

bool foreign_keys_broken(Lease& db) { return db.prepare("PRAGMA foreign_key_check").step(); }

// Rows that already break photo ownership: decisions of a missing or foreign photo, sequence
// items whose photo is not kept, comparisons that do not name two photos of their project.
bool ownership_broken(Lease& db) {
  return count_of(db,
                  "SELECT (SELECT COUNT(*) FROM photo_decisions d LEFT JOIN photos p ON p.id = d.photo_id "
                  "        WHERE p.id IS NULL OR p.project_id <> d.project_id)"
                  " + (SELECT COUNT(*) FROM sequence_items s WHERE NOT EXISTS (SELECT 1 FROM photo_decisions d "
                  "        WHERE d.project_id = s.project_id AND d.photo_id = s.photo_id AND d.status = 'keep'))"
                  " + (SELECT COUNT(*) FROM comparison_events c WHERE (SELECT COUNT(*) FROM photos p "
                  "        WHERE p.project_id = c.project_id AND (p.id = c.left_photo_id OR p.id = c.right_photo_id))"
                  "        <> 2)") > 0;
}

// A backup is written and checked under this name and takes its own name only once its check
// passed, so a file with a backup's name is always a whole, verified copy: a copy cut short by a
// full disk or a killed process is never counted or named as one.
fs::path partial_backup_path(const fs::path& backup) {
  fs::path out = backup;
  out += ".partial";
  return out;
}

void remove_partial_backup(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::path journal = partial;
  journal += "-journal";
  fs::remove(journal, ec);
}

// The copies that an opening killed while it wrote or checked them left behind. Only an opening
// writes them, and it holds the opening lock, so none of these is still being written.
void remove_abandoned_backups(const fs::path& database_path) {
  const std::string prefix = database_path.stem().string() + ".backup-before-";
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(database_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && (name.ends_with(".sqlite.partial") || name.ends_with(".sqlite.partial-journal")))
      found.push_back(it->path());
  }
  for (const fs::path& p : found) fs::remove(p, ec);
}

// The copy's bytes reach the disk before its name says it is a backup.
void sync_file(const fs::path& path, int flags) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) throw AppError::database("fsync " + path.filename().string() + ": " +
                                                              AppError::os_error_text(errno));
}

// A whole file takes its final name: its bytes on disk first, then the name, then the folder's entry.
void move_into_place(const fs::path& whole, const fs::path& final_path) {
  sync_file(whole, O_RDONLY);
  fs::rename(whole, final_path);
  sync_file(final_path.parent_path(), O_RDONLY | O_DIRECTORY);
}

// The schema a backup holds, in its name: "m1" below version 3, "m2" at 3, else "v" and the version.
std::string backup_tag(std::int64_t version) {
  if (version < 3) return "m1";
  if (version == 3) return "m2";
  std::string tag = "v";
  return tag += std::to_string(version);
}

// Writes the backup and checks it on its own read-only connection; true when it is sound. A copy
// that is not written whole or fails its check is removed.
bool write_verified_backup(const Store& store, const fs::path& backup, const OpenOptions& options) {
  const fs::path partial = partial_backup_path(backup);
  std::string verdict;
  try {
    {
      Lease db = store.lease();
      // The path's own bytes: a folder name that is not UTF-8 must still name the same folder.
      db.prepare("VACUUM INTO ?").bind(1, std::string_view(partial.native())).run();
    }
    if (options.after_backup) options.after_backup(partial);
    ConnectionOptions read_only;
    read_only.read_only = true;
    read_only.create = false;
    read_only.wal = false;
    read_only.busy_timeout = std::chrono::seconds(5);
    Store check = Store::open_pool(partial, read_only, options.pool);
    {
      Lease db = check.lease();
      Statement st = db.prepare("PRAGMA integrity_check");
      st.require_row();
      verdict = st.text_at(0);
    }
    check.close();
    if (verdict == "ok") {
      move_into_place(partial, backup);
    }
  } catch (const fs::filesystem_error& e) {
    remove_partial_backup(partial);
    throw AppError::database(e.what());
  } catch (...) {
    remove_partial_backup(partial);
    throw;
  }
  if (verdict != "ok") remove_partial_backup(partial);
  return verdict == "ok";
}

// A migration that rewrote large tables leaves their old pages free inside the file. They are
// given back when more than half the file is free and the disk has room for what VACUUM writes
// (a copy of the live pages, then the same again through the log); otherwise later writes reuse
// them. A VACUUM that fails (the disk filled meanwhile) leaves the store as it was, so the
// opening goes on without it.
void give_back_freed_pages(const Store& store) {
  try {
    Lease db = store.lease();
    const std::int64_t pages = count_of(db, "PRAGMA page_count");
    const std::int64_t free_pages = count_of(db, "PRAGMA freelist_count");
    const std::int64_t page_size = count_of(db, "PRAGMA page_size");
    if (free_pages < 256 || free_pages * 2 < pages) return;
    const std::optional<std::uintmax_t> room = free_bytes(store.path().parent_path());
    if (!room) return;
    const auto live = static_cast<std::uint64_t>(pages - free_pages) * static_cast<std::uint64_t>(page_size);
    if (*room < 2 * live + (64u << 20)) return;
    db.wait_for_log_copy();
    db.exec("VACUUM");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const AppError&) {
  }
}

// Held for the whole of an opening: one process at a time creates, backs up and migrates the
// store of a folder, and the next waits for it, then finds the store finished (the lock is the
// kernel's, so it goes with a process that dies). In a folder where the lock file cannot be made
// nothing can create or migrate the store either, and the opening goes on without it.
base::UniqueFd lock_opening(const fs::path& database_path) {
  fs::path lock = database_path;
  lock += ".open-lock";
  base::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::UniqueFd();
  }
  return fd;
}

}  // namespace

std::uintmax_t upgrade_backup_bytes(const fs::path& database_path) {
  std::int64_t newest = 0;
  for (const Migration& m : migrations()) newest = std::max<std::int64_t>(newest, m.version);
  try {
    ConnectionOptions read_only;
    read_only.read_only = true;
    read_only.create = false;
    read_only.wal = false;
    Store store = Store::open_pool(database_path, read_only);
    Lease db = store.lease();
    if (!ledger_exists(db)) return 0;
    const std::int64_t current = count_of(
        db, "SELECT COALESCE(MAX(version), 0) FROM " + std::string(kLedgerTable) + " WHERE success = true");
    if (current < 1 || current >= newest) return 0;
    const std::int64_t live = count_of(db, "PRAGMA page_count") - count_of(db, "PRAGMA freelist_count");
    return static_cast<std::uintmax_t>(std::max<std::int64_t>(live, 0) * count_of(db, "PRAGMA page_size"));
  } catch (const AppError&) {
    return 0;
  }
}

std::uintmax_t upgrade_room_bytes(const fs::path& database_path) {
  const std::uintmax_t backup = upgrade_backup_bytes(database_path);
  if (backup == 0) return 0;
  std::error_code ec;
  const std::uintmax_t file = fs::file_size(database_path, ec);
  return backup + 2 * (ec ? backup : file) + (std::uintmax_t{1} << 20);
}

fs::path backup_path(const fs::path& database_path, std::int64_t current_version) {
  fs::path out = database_path;
  out.replace_extension("backup-before-" + backup_tag(current_version) + "-" + id() + ".sqlite");
  return out;
}

namespace {

// Rebuilding a referenced table (the photos rebuild and the canvas node rebuild) must run with
// foreign keys off. The setting belongs to the connection and is ignored inside a transaction,
// so it is switched outside one, on the same lease that the runner then uses.
void migrate(Store& store, const OpenOptions& options) {
  bool window = false;
  std::optional<MigrationFailure> failure;
  {
    Lease db = store.lease();
    const std::int64_t rebuilt =
        ledger_exists(db) ? count_of(db, "SELECT COUNT(*) FROM " + std::string(kLedgerTable) + " WHERE version = 37")
                          : 0;
    const std::int64_t old_photos = count_of(db,
                                             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                             "'photos' AND instr(sql, 'UNIQUE(project_id, content_sha256)') > 0");
    window = rebuilt == 0 || old_photos > 0;
    if (window) db.exec("PRAGMA foreign_keys=OFF");
    failure = run_migrations(db, options.migrations);
    db.exec("PRAGMA foreign_keys=ON");  // always, whatever the runner did
  }
  if (failure) throw AppError("MIGRATION", failure->message()).with_error_number(failure->error_number);
  if (window) {
    bool dangling = false;
    {
      Lease db = store.lease();
      dangling = foreign_keys_broken(db);
    }
    if (dangling) {
      store.close();
      throw AppError("MIGRATION", std::string(kDanglingAfterRebuild));
    }
  }
}

// A new store is made under this name and takes the store's own name only once every migration
// is in and its bytes are on the disk, so a start killed while it makes one leaves no file under
// the store's name: only this one, which the next opening removes and makes again.
fs::path unfinished_store_path(const fs::path& database_path) {
  fs::path out = database_path;
  out += ".new";
  return out;
}

void remove_unfinished_store(const fs::path& database_path) {
  const fs::path unfinished = unfinished_store_path(database_path);
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path p = unfinished;
    p += suffix;
    fs::remove(p, ec);
  }
}

// Makes the store of a folder that has none. Nothing else can read it meanwhile and a kill throws
// it away, so it is written without a journal on disk and without waiting for the disk, then
// switched to the write-ahead log, written through and moved into place.
void make_new_store(const fs::path& database_path, const OpenOptions& options) {
  const fs::path unfinished = unfinished_store_path(database_path);
  ConnectionOptions making;
  making.wal = false;
  try {
    Store store = Store::open_pool(unfinished, making, options.pool);
    store.lease().exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
    migrate(store, options);
    store.lease().exec("PRAGMA journal_mode=WAL");
    store.close();
    move_into_place(unfinished, database_path);
  } catch (const fs::filesystem_error& e) {
    remove_unfinished_store(database_path);
    throw AppError::database(e.what());
  } catch (...) {
    remove_unfinished_store(database_path);
    throw;
  }
}

}  // namespace

namespace {

std::optional<AppError> damage_on(const Store& store) {
  std::string damage;
  try {
    Lease db = store.lease();
    Statement st = db.prepare("PRAGMA quick_check(1)");
    st.require_row();
    if (std::string verdict = st.text_at(0); verdict != "ok") damage = std::move(verdict);
  } catch (const AppError& e) {
    damage = database_failure_text(e);
  }
  if (damage.empty()) return std::nullopt;
  return AppError::database(std::string(kDamagedFile) + damage);
}

Store open_store(const fs::path& database_path, const OpenOptions& options, bool check_damage_later);

}  // namespace

std::optional<AppError> damage_of(const fs::path& database_path) {
  ConnectionOptions read_only;
  read_only.read_only = true;
  read_only.create = false;
  read_only.wal = false;
  read_only.foreign_keys = false;
  read_only.cache_kib = 1024;  // every page is read once: a cache would only hold memory
  try {
    Store check = Store::open_pool(database_path, read_only);
    std::optional<AppError> damage = damage_on(check);
    check.close();
    return damage;
  } catch (const AppError& e) {
    return AppError::database(std::string(kDamagedFile) + database_failure_text(e));
  }
}

std::optional<AppError> check_damage_beside(Store& store) {
  std::optional<AppError> damage;
  try {
    damage = damage_of(store.path());
  } catch (...) {
    // A check that could not run at all (out of memory) leaves the writes as they were before it
    // existed rather than waiting for a verdict that never comes.
  }
  store.damage_checked(damage);
  return damage;
}

Store Store::open(const fs::path& database_path, const OpenOptions& options) {
  return open_store(database_path, options, false);
}

Store open_checking_damage_later(const fs::path& database_path, const OpenOptions& options) {
  return open_store(database_path, options, true);
}

namespace {

Store open_store(const fs::path& database_path, const OpenOptions& options, bool check_damage_later) {
  const base::UniqueFd opening = lock_opening(database_path);
  // A store begun by a start that did not finish it is not the user's: made again from nothing.
  remove_unfinished_store(database_path);
  struct stat found {};
  if (::lstat(database_path.c_str(), &found) != 0 && errno == ENOENT) make_new_store(database_path, options);
  std::error_code ec;
  // A file of no bytes is not a store (SQLite writes its first page as the store is made): it is
  // told, not taken for a new empty store in its place. This program never leaves one under the
  // store's name, so it is the user's.
  if (fs::is_regular_file(database_path, ec) && fs::file_size(database_path, ec) == 0 && !ec)
    throw AppError::database(std::string(kEmptyFile));
  Store store = Store::open_pool(database_path, ConnectionOptions{}, options.pool);
  // A damaged file is refused before anything reads or writes it further (or, when the caller
  // checks beside its first commands, before an upgrade rewrites it).
  const auto refuse_damage = [&](const std::optional<AppError>& damage) {
    if (!damage) return;
    store.close();
    throw *damage;
  };
  if (!check_damage_later) refuse_damage(damage_on(store));
  std::int64_t newest = 0;
  for (const Migration& m : options.migrations) newest = std::max<std::int64_t>(newest, m.version);

  std::optional<std::int64_t> current;
  {
    Lease db = store.lease();
    if (ledger_exists(db))
      current = count_of(db, "SELECT COALESCE(MAX(version), 0) FROM " + std::string(kLedgerTable) +
                                 " WHERE success = true");
  }
  remove_abandoned_backups(database_path);
  const bool upgrading = current && *current >= 1 && *current < newest;
  if (upgrading && check_damage_later) refuse_damage(damage_on(store));
  if (upgrading) {
    if (!write_verified_backup(store, backup_path(database_path, *current), options)) {
      store.close();
      throw AppError("BACKUP_FAILED", std::string(kBackupFailed));
    }
    bool refused = false;
    {
      Lease db = store.lease();
      refused = ownership_broken(db) || foreign_keys_broken(db);
    }
    if (refused) {
      store.close();
      throw AppError("MIGRATION", std::string(kGateRefused));
    }
  }
  migrate(store, options);
  backfill_asset_domain(store);
  if (upgrading) give_back_freed_pages(store);
  // Checked before the upgrade already; else the caller's check beside the store gates the writes.
  if (check_damage_later && !upgrading) store.await_damage_check();
  return store;
}

}  // namespace

}  // namespace halvesta::store
