#include "import/importer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <utility>

#include "base/text.h"
#include "import/resource_commands.h"
#include "store/project_view.h"

namespace halvesta::import {
namespace fs = std::filesystem;

namespace {

bool cancelled(const CancelFlag& cancel) { return cancel.load(std::memory_order_acquire); }

fs::path canonical_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw AppError::os_error(ec.value());
  return canonical;
}

// Component-wise prefix: /p/a is under /p, /p/ab is not.
bool is_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Runs a preparation thread below the priority of the thread that called the job: when every core
// prepares photos, the job's thread, which holds the store's connection while it writes, and the
// commands that wait for that connection get a core as soon as they can run. Once per thread.
void lower_preparation_priority() {
  static thread_local const bool lowered = [] {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(nice + kPreparationNiceness, 19));
    return true;
  }();
  (void)lowered;
}

bool is_photo_file(const fs::path& path) {
  const std::optional<std::string> ext = images::lower_extension(path);
  return ext && images::is_supported_extension(*ext);
}

}  // namespace

void scan(const fs::path& root, const fs::path& folder, std::vector<fs::path>& result, const CancelFlag& cancel) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw AppError::os_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (cancelled(cancel)) return;
    if (ec) throw AppError::os_error(ec.value());
    const fs::directory_entry& entry = *it;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) throw AppError::os_error(ec.value());
    if (fs::is_symlink(status)) continue;
    if (base::lossy_utf8(entry.path().filename().native()).starts_with('.')) continue;
    const fs::path canonical = canonical_or_throw(entry.path());
    if (!is_under(canonical, root)) continue;
    if (fs::is_directory(status)) {
      scan(root, canonical, result, cancel);
      continue;
    }
    if (is_photo_file(canonical)) result.push_back(canonical);
    if (result.size() > kMaxImportFiles) throw AppError("IMPORT_LIMIT", "单次最多导入 10000 张照片");
  }
  if (ec) throw AppError::os_error(ec.value());
}

std::vector<fs::path> expand(const std::vector<fs::path>& picked, const CancelFlag& cancel) {
  std::vector<fs::path> result;
  for (const fs::path& path : picked) {
    if (cancelled(cancel)) break;
    const fs::path canonical = canonical_or_throw(path);
    std::error_code ec;
    if (fs::is_directory(canonical, ec)) {
      scan(canonical, canonical, result, cancel);
    } else {
      result.push_back(canonical);
    }
  }
  // path's ordering compares component by component.
  std::stable_sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  if (result.size() > kMaxImportFiles) throw AppError("IMPORT_LIMIT", "单次最多导入 10000 张照片，请分批选择");
  return result;
}

std::string path_text(const fs::path& path) {
  if (!base::is_valid_utf8(path.native()))
    throw AppError("INVALID_PATH", "文件路径不是有效的 UTF-8 文本，无法记录，请重命名后再导入：" +
                                       base::lossy_utf8(path.native()));
  return path.native();
}

// ---------------------------------------------------------------------------------------------

// One job from expansion to its last publish, on a thread of its own.
class ImportManager::Worker {
 public:
  Worker(ImportManager& manager, Entry state, JobSteps steps)
      : manager_(manager), state_(std::move(state)), steps_(std::move(steps)) {}

  void run() {
    std::vector<fs::path> files;
    try {
      files = run_blocking([&] { return expand(state_.picked, *state_.cancel); });
    } catch (const AppError& e) {
      return fail_expansion(e);
    }
    state_.job.total = files.size();
    publish();
    import_all(files);
    pause();
    if (steps_.settle) steps_.settle();
    state_.job.status = cancelled(*state_.cancel) ? "cancelled" : "completed";
    publish();
  }

 private:
  // The outcome of preparing one file.
  struct Prepared {
    std::optional<PreparedImport> photo;
    std::optional<AppError> error;
  };

  void fail_expansion(const AppError& error) {
    const fs::path first = state_.picked.empty() ? fs::path() : state_.picked.front();
    state_.job.failures.push_back(store::import_failure(first, error));
    state_.expansion_failed = true;
    state_.job.status = "completed";
    publish();
  }

  // Every change reaches the job's entry; the callback sees the total, the final status, and the
  // counts in between at most once per interval, so a thousand quick files are a few events.
  // A file's state is published once what the job wrote until then is on the disk (`durable`), so
  // a photo the job reports imported survives a power loss; the total and the end need no wait.
  void publish(bool always = true) {
    const auto now = std::chrono::steady_clock::now();
    const bool report = always || now - reported_ >= manager_.progress_interval_;
    if (report) reported_ = now;
    if (always || !steps_.durable) return manager_.publish(state_, steps_.progress, report);
    steps_.durable([this, state = state_, report] { manager_.publish(state, steps_.progress, report); });
  }

  // Preparation runs up to `window_` files ahead on the shared pool; imports follow in list order.
  void import_all(const std::vector<fs::path>& files) {
    std::vector<std::future<Prepared>> pending(files.size());
    std::size_t submitted = 0;
    auto submit_until = [&](std::size_t end) {
      for (; submitted < std::min(end, files.size()); ++submitted) pending[submitted] = submit(files[submitted]);
    };
    submit_until(manager_.window_);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (cancelled(*state_.cancel)) break;
      if (pending[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) pause();
      Prepared prepared = pending[i].get();
      // The file being prepared when the job was cancelled is dropped, not counted.
      if (cancelled(*state_.cancel)) break;
      submit_until(i + 1 + manager_.window_);
      handle(files[i], std::move(prepared));
      ++state_.job.completed;
      publish(false);
    }
    // Preparations still queued see the flag (or finish); none outlives the job.
    pause();
    for (std::size_t i = 0; i < submitted; ++i)
      if (pending[i].valid()) pending[i].wait();
  }

  void pause() {
    if (steps_.pause) steps_.pause();
  }

  std::future<Prepared> submit(const fs::path& file) {
    auto promise = std::make_shared<std::promise<Prepared>>();
    std::future<Prepared> result = promise->get_future();
    manager_.prepare_pool_.spawn([promise, file, cancel = state_.cancel, prepare = steps_.prepare] {
      lower_preparation_priority();
      Prepared out;
      if (!cancelled(*cancel)) {
        try {
          path_text(file);
          out.photo = run_blocking([&] { return prepare(file); });
        } catch (const AppError& e) {
          out.error = e;
        }
      }
      promise->set_value(std::move(out));
    });
    return result;
  }

  void handle(const fs::path& file, Prepared prepared) {
    if (prepared.error) return fail(file, *prepared.error);
    try {
      const store::ImportOutcome outcome = run_blocking([&] { return steps_.import(*prepared.photo); });
      if (std::holds_alternative<store::Imported>(outcome)) {
        ++state_.job.imported;
      } else if (std::holds_alternative<store::Skipped>(outcome)) {
        ++state_.job.skipped;
      } else {
        state_.job.changes.push_back(std::get<store::Changed>(outcome).change);
      }
    } catch (const AppError& e) {
      fail(file, e);
    }
  }

  void fail(const fs::path& file, const AppError& error) {
    state_.job.failures.push_back(store::import_failure(file, error));
    state_.failed.push_back(file);
  }

  ImportManager& manager_;
  Entry state_;
  JobSteps steps_;
  std::chrono::steady_clock::time_point reported_{};
};

ImportManager::ImportManager(std::size_t prepare_threads, std::chrono::milliseconds progress_interval,
                             std::function<void()> after_job)
    : prepare_pool_(std::max<std::size_t>(prepare_threads, 1)),
      window_(kPreparedAheadPerThread * std::max<std::size_t>(prepare_threads, 1)),
      after_job_(std::move(after_job)),
      progress_interval_(progress_interval) {}

ImportManager::~ImportManager() {
  std::unique_lock lock(mu_);
  for (auto& [id, entry] : jobs_) entry.cancel->store(true, std::memory_order_release);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::string ImportManager::start(const std::string& project_id, std::vector<fs::path> picked, JobSteps steps) {
  Entry entry;
  entry.job.jobId = store::id();
  entry.job.projectId = project_id;
  entry.job.status = "running";
  entry.cancel = std::make_shared<CancelFlag>(false);
  entry.picked = std::move(picked);
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, other] : jobs_)
      if (other.job.projectId == project_id && other.job.status == "running")
        throw AppError("IMPORT_BUSY", "此项目已有导入任务，请等待或取消");
    jobs_.emplace(entry.job.jobId, entry);
    ++running_;
  }
  std::string job_id = entry.job.jobId;
  auto worker = std::make_shared<Worker>(*this, std::move(entry), std::move(steps));
  std::thread([this, worker = std::move(worker)]() mutable {
    worker->run();
    // The job's state and what its preparations made are freed before the heap is given back.
    worker.reset();
    if (after_job_) {
      try {
        after_job_();
      } catch (...) {
        // The job has ended as published whatever this step does.
      }
    }
    finished();
  }).detach();
  return job_id;
}

store::ImportJob ImportManager::get(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) throw AppError("NOT_FOUND", "导入任务不存在；重启后已导入照片仍在项目中");
  return it->second.job;
}

void ImportManager::cancel(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) throw AppError("NOT_FOUND", "导入任务不存在");
  it->second.cancel->store(true, std::memory_order_release);
}

ImportManager::RetrySource ImportManager::retry_source(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) throw AppError("NOT_FOUND", "导入任务不存在；重启后已导入照片仍在项目中");
  const Entry& entry = it->second;
  if (entry.job.status == "running" || entry.job.failures.empty())
    throw AppError("INVALID_INPUT", "没有可重试的失败照片");
  // A failed expansion records only the first picked path; the retry takes them all again.
  return {entry.job.projectId, entry.expansion_failed ? entry.picked : entry.failed};
}

bool ImportManager::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void ImportManager::publish(const Entry& state, const Progress& progress, bool report) {
  {
    std::lock_guard lock(mu_);
    Entry& entry = jobs_.at(state.job.jobId);
    entry.job = state.job;
    entry.failed = state.failed;
    entry.expansion_failed = state.expansion_failed;
  }
  if (!progress || !report) return;
  try {
    progress(state.job);
  } catch (...) {
    // Events are fire-and-forget; the import goes on.
  }
}

void ImportManager::finished() {
  std::lock_guard lock(mu_);
  --running_;
  idle_.notify_all();
}

// ---------------------------------------------------------------------------------------------

// Copies a job's commits from the write-ahead log into the database while the job goes on: import
// commits do not checkpoint (see `import_photo`), and every few dozen of them a passive checkpoint
// runs on a thread and a connection of its own, so that neither the job's thread nor a formal
// command waits while pages are copied and synced. Best effort: a checkpoint that cannot run now
// is left to a later one or to the next formal commit.
class JobWriter::LogCheckpoint {
 public:
  explicit LogCheckpoint(fs::path database) : database_(std::move(database)) {}
  ~LogCheckpoint() { stop(); }
  LogCheckpoint(const LogCheckpoint&) = delete;
  LogCheckpoint& operator=(const LogCheckpoint&) = delete;

  // On the job's thread, after each import commit.
  void after_commit() {
    if (++commits_ % kEvery != 0) return;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    due_ = true;
    wake_.notify_one();
  }
  // On the job's thread: whether a pass ended since the last call.
  bool take_pass() { return passed_.exchange(false); }
  // On the job's thread: waits for a pass asked for or running to end.
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return stopping_ || (!due_ && !running_); });
  }
  // Import commits are not synced one by one: before a job reports its end, the checkpoints stop
  // and the log holding its commits goes to disk, so a job reported complete survives a power loss.
  void make_durable() {
    stop();
    try {
      store::sync_log(database_);
    } catch (const AppError&) {
      // A log the system cannot sync is the next formal commit's to fail.
    }
  }

 private:
  void run() {
    std::optional<store::Store> connection;
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || due_; });
      if (stopping_) break;
      due_ = false;
      running_ = true;
      lock.unlock();
      try {
        if (!connection) connection = store::Store::open_pool(database_, {.create = false, .bounds_log = false});
        connection->lease().exec("PRAGMA wal_checkpoint(PASSIVE)");
        passed_ = true;
      } catch (const AppError&) {
      }
      lock.lock();
      running_ = false;
      idle_.notify_all();
    }
    lock.unlock();
    if (connection) connection->close();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_.notify_one();
      idle_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  static constexpr std::size_t kEvery = 32;  // commits between checkpoints: a few hundred pages
  const fs::path database_;
  std::size_t commits_ = 0;  // the job's thread only
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  bool due_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::atomic<bool> passed_{false};
  std::thread thread_;
};

// Writes the log through to the disk beside the job, one sync after another while reports wait,
// and runs each report once a sync begun after it was queued has ended: the job's own commits do
// not wait for the disk, and no photo is reported before its commit is on it. A sync costs about
// what a photo's commit does, so while the disk keeps up the reports follow the commits closely.
class JobWriter::LogSyncer {
 public:
  explicit LogSyncer(fs::path database) : database_(std::move(database)) {}

  // On the job's thread, after the commits the report is about.
  void after_sync(std::function<void()> report) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(report));
      if (draining_) return;  // the drain in progress takes it with the next sync
      draining_ = true;
    }
    if (!thread_) thread_.emplace(1);
    thread_->spawn([this] { drain(); });
  }
  // Runs the reports still waiting (after one more sync) and ends the thread.
  void finish() { thread_.reset(); }

 private:
  void drain() {
    while (true) {
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          draining_ = false;
          return;
        }
        due.swap(waiting_);
      }
      try {
        store::sync_log(database_);
      } catch (const AppError&) {
        // Reported as before: a disk that refuses the sync fails the job's next formal commit.
      }
      for (auto& report : due) report();
    }
  }

  const fs::path database_;
  std::mutex mu_;
  std::vector<std::function<void()>> waiting_;
  bool draining_ = false;
  std::optional<base::WorkerPool> thread_;  // last: its end runs what is queued
};

struct JobWriter::Held {
  explicit Held(const store::Store& store) : lease(store.lease()), unsynced(lease), reused(lease) {}
  store::Lease lease;
  store::UnsyncedCommits unsynced;
  store::ReusedStatements reused;
};

JobWriter::JobWriter(store::Store store, std::string project_id)
    : store_(std::move(store)),
      project_id_(std::move(project_id)),
      checkpoint_(std::make_unique<LogCheckpoint>(store_.path())),
      syncer_(std::make_unique<LogSyncer>(store_.path())) {}

JobWriter::~JobWriter() = default;

store::ImportOutcome JobWriter::import(const PreparedImport& photo) {
  if (held_ && store_.queued() > 0) held_.reset();
  if (!held_) held_ = std::make_unique<Held>(store_);
  try {
    store::ImportOutcome outcome = import_photo(held_->lease, project_id_, photo);
    checkpoint_->after_commit();
    // The pass beside copies the log back but cannot start it again while the job writes; after
    // one, a log past its bound is truncated here, where little is left to copy. A log twice past
    // its bound (the pass fell behind the job on a busy machine) waits for the pass and is copied
    // back here, so the log's size is bounded however the threads are scheduled.
    if (checkpoint_->take_pass()) {
      held_->lease.bound_unsynced_log();
    } else if (held_->lease.log_past_bound(2)) {
      checkpoint_->wait_idle();
      held_->lease.bound_unsynced_log();
    }
    if (store_.queued() > 0) held_.reset();
    return outcome;
  } catch (...) {
    held_.reset();  // the next photo starts on a fresh lease (a broken connection is replaced)
    throw;
  }
}

void JobWriter::pause() { held_.reset(); }

void JobWriter::after_sync(std::function<void()> report) { syncer_->after_sync(std::move(report)); }

void JobWriter::settle() {
  held_.reset();
  checkpoint_->make_durable();
  syncer_->finish();
}

namespace {

std::string start_job(ImportManager& imports, const store::Store& store, const fs::path& cache_dir,
                      const std::string& project_id, std::vector<fs::path> paths, Progress progress) {
  // The project must exist and be active: its row is all that is read.
  store::check_project(store, project_id, false);
  JobSteps steps;
  steps.prepare = [cache_dir](const fs::path& file) { return prepare_import(file, cache_dir); };
  auto writer = std::make_shared<JobWriter>(store, project_id);
  steps.import = [writer](const PreparedImport& photo) { return writer->import(photo); };
  steps.progress = std::move(progress);
  steps.pause = [writer] { writer->pause(); };
  steps.settle = [writer] { writer->settle(); };
  steps.durable = [writer](std::function<void()> report) { writer->after_sync(std::move(report)); };
  return imports.start(project_id, std::move(paths), std::move(steps));
}

}  // namespace

std::string import_photos(ImportManager& imports, const store::Store& store, const fs::path& cache_dir,
                          const std::string& project_id, std::vector<fs::path> picked, Progress progress) {
  return start_job(imports, store, cache_dir, project_id, std::move(picked), std::move(progress));
}

std::string retry_import(ImportManager& imports, const store::Store& store, const fs::path& cache_dir,
                         std::string_view job_id, Progress progress) {
  ImportManager::RetrySource source = imports.retry_source(job_id);
  return start_job(imports, store, cache_dir, source.project_id, std::move(source.paths), std::move(progress));
}

}  // namespace halvesta::import
