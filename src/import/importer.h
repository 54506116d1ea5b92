#pragma once
// Background photo import: the expansion of what the user picked into photo files, and the job
// registry whose workers prepare those files in parallel and bring them into a project one by one,
// in list order, each in a short transaction of its own. The job's state is updated after every
// file; its progress callback is called at most once per progress interval while files go by.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "base/runtime.h"
#include "images/image_pipeline.h"
#include "import/resource_commands.h"
#include "store/db.h"
#include "store/domain.h"

namespace halvesta::import {

// Files one job may import.
inline constexpr std::size_t kMaxImportFiles = 10000;

using CancelFlag = std::atomic<bool>;

// Canonical paths of the photo files named by `picked` (files as they are, folders walked by
// `scan`), sorted by path components, without duplicates. A set cancel flag stops taking picked
// paths; what was found until then is returned. Fails with "FILE_IO" for a path that cannot be
// resolved or read, and "IMPORT_LIMIT" for more than 10000 files. Blocking.
std::vector<std::filesystem::path> expand(const std::vector<std::filesystem::path>& picked, const CancelFlag& cancel);

// Appends the photo files below `folder` to `result`: depth first, symbolic links and hidden
// entries skipped, nothing outside the canonical `root`. Fails with "IMPORT_LIMIT" as soon as
// `result` holds more than 10000 paths. Blocking.
void scan(const std::filesystem::path& root, const std::filesystem::path& folder,
          std::vector<std::filesystem::path>& result, const CancelFlag& cancel);

// The text of a path that is written to the database, refused with "INVALID_PATH" when its bytes
// are not UTF-8: a replaced character would store a path that names no file.
std::string path_text(const std::filesystem::path& path);

// Runs a blocking step; a failure that is not an AppError becomes "BACKGROUND" with its text.
template <typename Step>
auto run_blocking(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError("BACKGROUND", e.what());
  }
}

// Called with a copy of the job (from the job's own thread): once the total is known, then at most
// once per progress interval as files are handled, and always with the final status.
using Progress = std::function<void(const store::ImportJob&)>;

// What a job does with its files. `prepare` runs on the preparation threads, several files at
// once, and does every file read; `import` runs on the job's thread for one file at a time, in
// list order, and only writes.
struct JobSteps {
  std::function<PreparedImport(const std::filesystem::path&)> prepare;
  std::function<store::ImportOutcome(const PreparedImport&)> import;
  Progress progress;
  // Runs on the job's thread before it waits for a file still in preparation and after its last
  // import: `import` lets go here of what it keeps from one file to the next (may be empty).
  std::function<void()> pause;
  // Runs after the last photo and before the job reports its end (may be empty); runs every
  // report `durable` still holds.
  std::function<void()> settle;
  // Runs a file's report once what `import` wrote until then is on the disk: later, on another
  // thread, in the order given (may be empty: reports are then published at once).
  std::function<void(std::function<void()> report)> durable;
};

// How many steps of niceness below the process the preparation threads run.
inline constexpr int kPreparationNiceness = 5;

// Files per preparation thread that a job keeps prepared or in preparation ahead of its imports.
// A prepared file waiting for its import is a few hundred bytes (the decoded picture is gone), so
// the preparation threads go on while the job waits for the store, and an import's memory stays
// one picture per thread. The job's thread waits for every formal command's synced commit (a few
// milliseconds each, now and then a few hundred when the disk is busy); the window lets the
// preparation run on through such a wait instead of stopping a few dozen files later.
inline constexpr std::size_t kPreparedAheadPerThread = 32;

// How often a running job reports its counts to the page at most: every file, as the import
// progress events promise the page; a longer interval batches them.
inline constexpr std::chrono::milliseconds kProgressInterval{0};

// Every import job started since the application started, in memory only.
class ImportManager {
 public:
  // `prepare_threads` files are prepared at once across all jobs, on threads that run
  // `kPreparationNiceness` below the caller's priority; a job's progress callback sees running
  // counts at most once per `progress_interval`. `after_job` runs on a job's thread once the job
  // has published its end and let go of all it held, before `wait_idle` sees it ended: by default
  // it gives the freed heap back to the system, so an import's memory does not stay with the process.
  explicit ImportManager(std::size_t prepare_threads = std::thread::hardware_concurrency(),
                         std::chrono::milliseconds progress_interval = kProgressInterval,
                         std::function<void()> after_job = base::give_back_free_heap);
  // Cancels the running jobs and waits for their threads.
  ~ImportManager();
  ImportManager(const ImportManager&) = delete;
  ImportManager& operator=(const ImportManager&) = delete;

  // Registers a running job for the project and starts its worker; answers the job id. Fails with
  // "IMPORT_BUSY" while the project has a running job.
  std::string start(const std::string& project_id, std::vector<std::filesystem::path> picked, JobSteps steps);
  // The job as last published ("NOT_FOUND" for an unknown id).
  store::ImportJob get(std::string_view job_id) const;
  // Sets the job's cancel flag ("NOT_FOUND" "导入任务不存在" for an unknown id).
  void cancel(std::string_view job_id);

  // The project and the paths that a retry of the job imports again: the files that failed or,
  // when the expansion itself failed, every path that was picked. "NOT_FOUND" for an unknown id;
  // "INVALID_INPUT" for a running job or one without failures.
  struct RetrySource {
    std::string project_id;
    std::vector<std::filesystem::path> paths;
  };
  RetrySource retry_source(std::string_view job_id) const;

  // Waits until no job runs, at most `timeout`; true when none does.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    store::ImportJob job;
    std::shared_ptr<CancelFlag> cancel;
    std::vector<std::filesystem::path> picked;
    std::vector<std::filesystem::path> failed;  // the files of `job.failures`, as paths
    bool expansion_failed = false;
  };
  class Worker;

  // Replaces the job's entry, then hands the copy to the progress callback when `report`.
  void publish(const Entry& state, const Progress& progress, bool report);
  void finished();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Entry, std::less<>> jobs_;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
  base::WorkerPool prepare_pool_;
  std::size_t window_;  // files a job keeps prepared or in preparation ahead of its imports
  std::function<void()> after_job_;
  std::chrono::milliseconds progress_interval_;
};

// The writes of one import job into its project, on the job's thread: one transaction per photo,
// in list order, on a lease the writer keeps from one photo to the next while nobody else asks
// for the store, so that a thousand photos are not a thousand hand-overs of the connection (each
// waking whoever waits and resetting the commit settings). Whoever asks waits for at most the
// photo being written: the writer lets go after that photo's commit or before its next one, then
// queues behind them like any other caller.
class JobWriter {
 public:
  JobWriter(store::Store store, std::string project_id);
  ~JobWriter();
  JobWriter(const JobWriter&) = delete;
  JobWriter& operator=(const JobWriter&) = delete;

  // `import_photo` of the prepared photo; after every few dozen commits the log is checkpointed
  // beside the job (see `LogCheckpoint`).
  store::ImportOutcome import(const PreparedImport& photo);
  // Gives the lease back with the connection's usual commit settings.
  void pause();
  // Runs `report` once the commits made so far are on the disk (see `LogSyncer`).
  void after_sync(std::function<void()> report);
  // After the last photo: gives the lease back, stops the checkpoints, syncs the log and runs the
  // reports still waiting.
  void settle();

 private:
  class LogCheckpoint;
  class LogSyncer;
  struct Held;
  const store::Store store_;
  const std::string project_id_;
  std::unique_ptr<LogCheckpoint> checkpoint_;
  std::unique_ptr<LogSyncer> syncer_;
  std::unique_ptr<Held> held_;
};

// "import_photos" once the selection was taken: checks that the project is active, starts a job
// over the picked paths that prepares into `cache_dir` and imports into the project, and answers
// the job id.
std::string import_photos(ImportManager& imports, const store::Store& store, const std::filesystem::path& cache_dir,
                          const std::string& project_id, std::vector<std::filesystem::path> picked, Progress progress);
// "retry_import": a new job of the same project over the paths of `ImportManager::retry_source`.
std::string retry_import(ImportManager& imports, const store::Store& store, const std::filesystem::path& cache_dir,
                         std::string_view job_id, Progress progress);

}  // namespace halvesta::import
