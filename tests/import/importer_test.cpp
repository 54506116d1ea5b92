// The expansion of picked paths into photo files, and the import jobs run over fake preparation
// and import steps.
#include "import/importer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "support/photo_fixture.h"
#include "support/process.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace halvesta::import {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).put('x');
}

std::vector<fs::path> expand_now(const std::vector<fs::path>& picked) {
  CancelFlag cancel{false};
  return expand(picked, cancel);
}

TEST(ImportScan, KeepsVisiblePhotoFilesOfAFolderTree) {
  TempDir dir;
  const fs::path root = dir / "pick";
  touch(root / "a.JPG");
  touch(root / "b.txt");
  touch(root / ".c.jpg");
  touch(root / ".cache" / "d.jpg");
  touch(root / "sub" / "deeper" / "e.heic");
  touch(root / "sub" / "noext");
  touch(dir / "outside" / "f.png");
  fs::create_symlink(dir / "outside" / "f.png", root / "link.png");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");

  const std::vector<fs::path> found = expand_now({root});
  const fs::path canonical = fs::canonical(root);
  EXPECT_EQ(found, (std::vector<fs::path>{canonical / "a.JPG", canonical / "sub" / "deeper" / "e.heic"}));
}

TEST(ImportScan, PickedFilesStayWhateverTheirNameAndAreListedOnce) {
  TempDir dir;
  touch(dir / "p" / "x.jpg");
  touch(dir / "notes.txt");
  fs::create_symlink(dir / "p" / "x.jpg", dir / "alias.jpg");
  const fs::path p = fs::canonical(dir / "p");

  // The file picked directly, through a link and through its folder counts once; the text file
  // picked directly stays for the preparation to refuse.
  const std::vector<fs::path> found = expand_now({dir / "notes.txt", dir / "alias.jpg", dir / "p", dir / "p" / "x.jpg"});
  EXPECT_EQ(found, (std::vector<fs::path>{fs::canonical(dir / "notes.txt"), p / "x.jpg"}));
}

TEST(ImportScan, SortsByPathComponents) {
  TempDir dir;
  touch(dir / "a b" / "x.jpg");
  touch(dir / "a" / "z.jpg");
  const fs::path base = fs::canonical(dir.path());
  // "a" sorts before "a b" as a component, although "a/" sorts after "a " as text.
  EXPECT_EQ(expand_now({dir / "a b", dir / "a"}), (std::vector<fs::path>{base / "a" / "z.jpg", base / "a b" / "x.jpg"}));
}

TEST(ImportScan, MissingPathFailsTheWholeExpansion) {
  TempDir dir;
  touch(dir / "a.jpg");
  const AppError e = error_of([&] { expand_now({dir / "a.jpg", dir / "gone.jpg"}); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_FALSE(e.retriable());
}

TEST(ImportScan, LimitsOneJobToTenThousandFiles) {
  TempDir dir;
  const fs::path folder = dir / "many";
  fs::create_directories(folder);
  for (int i = 0; i < 10000; ++i) std::ofstream(folder / (std::to_string(i) + ".jpg"));
  EXPECT_EQ(expand_now({folder}).size(), 10000u);

  std::ofstream(folder / "one-more.jpg");
  const AppError walk = error_of([&] { expand_now({folder}); });
  EXPECT_EQ(walk.code(), "IMPORT_LIMIT");
  EXPECT_EQ(walk.message(), "单次最多导入 10000 张照片");

  // Picked one by one, the files are counted after sorting and de-duplication.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  const AppError picked = error_of([&] { expand_now(files); });
  EXPECT_EQ(picked.code(), "IMPORT_LIMIT");
  EXPECT_EQ(picked.message(), "单次最多导入 10000 张照片，请分批选择");
}

TEST(ImportScan, SetCancelFlagReturnsNothing) {
  TempDir dir;
  touch(dir / "a.jpg");
  CancelFlag cancel{true};
  EXPECT_TRUE(expand({dir.path()}, cancel).empty());
}

TEST(ImportScan, PathTextRefusesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/p/ö.jpg"), "/p/ö.jpg");
  const AppError e = error_of([] { path_text(fs::path(std::string("/p/\xff.jpg"))); });
  EXPECT_EQ(e.code(), "INVALID_PATH");
  EXPECT_NE(e.message().find("/p/\xEF\xBF\xBD.jpg"), std::string::npos) << e.message();
}

// ---------------------------------------------------------------------------------------------

// Fake steps: a file's bytes decide its fate ("new", "same", "changed", "bad", "crash"); every
// call is recorded, and preparing a file named in `held` waits until it is released.
class FakeSteps {
 public:
  JobSteps steps() {
    JobSteps s;
    s.prepare = [this](const fs::path& file) { return prepare(file); };
    s.import = [this](const PreparedImport& photo) { return import(photo.photo); };
    s.progress = [this](const store::ImportJob& job) {
      std::lock_guard lock(mu_);
      published.push_back(job);
    };
    s.pause = [this] {
      std::lock_guard lock(mu_);
      calls_.push_back("pause");
    };
    s.settle = [this] {
      std::lock_guard lock(mu_);
      settled_after.push_back({imported_.size(), published.size()});
      calls_.push_back("settle");
    };
    return s;
  }

  void hold(const std::string& name) {
    std::lock_guard lock(mu_);
    held_.insert(name);
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> imported_names() {
    std::lock_guard lock(mu_);
    return imported_;
  }
  std::set<std::string> prepared_names() {
    std::lock_guard lock(mu_);
    return prepared_;
  }
  std::vector<store::ImportJob> events() {
    std::lock_guard lock(mu_);
    return published;
  }
  // The niceness of the threads that prepared files.
  std::set<int> niceness() {
    std::lock_guard lock(mu_);
    return niceness_;
  }
  // The import, pause and settle calls in the order they came.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // For each settle call: how many photos had been imported and how many events published.
  std::vector<std::pair<std::size_t, std::size_t>> settles() {
    std::lock_guard lock(mu_);
    return settled_after;
  }

 private:
  PreparedImport prepare(const fs::path& file) {
    const std::string name = file.filename().string();
    {
      std::unique_lock lock(mu_);
      prepared_.insert(name);
      niceness_.insert(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
      cv_.wait(lock, [&] { return !held_.count(name); });
    }
    std::ifstream in(file);
    std::string kind;
    in >> kind;
    if (kind == "bad") throw AppError("UNSUPPORTED_FORMAT", "此文件格式不受支持");
    if (kind == "crash") throw std::runtime_error("worker stopped");
    return {testing::prepared_photo(file, kind), {}};
  }

  store::ImportOutcome import(const images::PreparedPhoto& photo) {
    {
      std::lock_guard lock(mu_);
      imported_.push_back(photo.filename);
      calls_.push_back(photo.filename);
    }
    if (photo.content_sha256 == "same") return store::Skipped{"p-same"};
    if (photo.content_sha256 == "changed") {
      store::PhotoChange change;
      change.photoId = "p-changed";
      change.path = photo.original_path.string();
      return store::Changed{change};
    }
    return store::Imported{"p-" + photo.filename};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::set<std::string> prepared_;
  std::vector<std::string> imported_;
  std::vector<store::ImportJob> published;
  std::vector<std::pair<std::size_t, std::size_t>> settled_after;
  std::vector<std::string> calls_;
  std::set<int> niceness_;
};

void write_kind(const fs::path& path, const std::string& kind) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << kind;
}

store::ImportJob finished_job(ImportManager& manager, const std::string& id) {
  EXPECT_TRUE(manager.wait_idle(std::chrono::seconds(20)));
  return manager.get(id);
}

TEST(ImportJobs, CountsEveryFileInExactlyOnePlaceAndPublishesAfterEach) {
  TempDir dir;
  const fs::path folder = dir / "shoot";
  write_kind(folder / "1.jpg", "new");
  write_kind(folder / "2.jpg", "same");
  write_kind(folder / "3.jpg", "changed");
  write_kind(folder / "4.jpg", "bad");
  write_kind(folder / "5.jpg", "crash");
  write_kind(folder / "6.jpg", "new");
  FakeSteps fake;
  ImportManager manager(4, std::chrono::milliseconds(0));  // every file reported
  const std::string id = manager.start("p1", {folder}, fake.steps());

  const store::ImportJob job = finished_job(manager, id);
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.total, 6u);
  EXPECT_EQ(job.completed, 6u);
  EXPECT_EQ(job.imported, 2u);
  EXPECT_EQ(job.skipped, 1u);
  ASSERT_EQ(job.changes.size(), 1u);
  EXPECT_EQ(job.changes[0].photoId, "p-changed");
  ASSERT_EQ(job.failures.size(), 2u);
  EXPECT_EQ(job.failures[0].path, (fs::canonical(folder) / "4.jpg").string());
  EXPECT_EQ(job.failures[0].code, "UNSUPPORTED_FORMAT");
  EXPECT_EQ(job.failures[0].message, "此文件格式不受支持");
  EXPECT_EQ(job.failures[1].code, "BACKGROUND");
  EXPECT_EQ(job.failures[1].message, "worker stopped");
  // Imports follow the list's order although preparation runs ahead.
  EXPECT_EQ(fake.imported_names(), (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg", "6.jpg"}));

  // One publish after the expansion (total known), one per file, one at the end.
  const std::vector<store::ImportJob> events = fake.events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0].total, 6u);
  EXPECT_EQ(events[0].completed, 0u);
  for (std::size_t i = 1; i <= 6; ++i) EXPECT_EQ(events[i].completed, i);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(events[i].status, "running");
  EXPECT_EQ(events[7].status, "completed");
}

// The job's commits are made durable once, after its last photo and before it reports its end.
TEST(ImportJobs, SettlesAfterTheLastPhotoBeforeReportingTheEnd) {
  TempDir dir;
  write_kind(dir / "shoot" / "1.jpg", "new");
  write_kind(dir / "shoot" / "2.jpg", "new");
  FakeSteps fake;
  ImportManager manager(2, std::chrono::milliseconds(0));
  const std::string id = manager.start("p1", {dir / "shoot"}, fake.steps());
  EXPECT_EQ(finished_job(manager, id).status, "completed");
  const std::vector<store::ImportJob> events = fake.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().status, "completed");
  ASSERT_EQ(fake.settles().size(), 1u);
  EXPECT_EQ(fake.settles()[0].first, 2u);
  EXPECT_EQ(fake.settles()[0].second, events.size() - 1);
}

// What the import step keeps from one file to the next (the store's lease) is let go before the job
// waits for a file still in preparation, and after its last import, before it settles.
TEST(ImportJobs, PausesBeforeWaitingForAPreparationAndAfterTheLastImport) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) write_kind(dir / "s" / (std::to_string(i) + ".jpg"), "new");
  FakeSteps fake;
  fake.hold("2.jpg");
  ImportManager manager(2, std::chrono::milliseconds(0));
  const std::string id = manager.start("p1", {dir / "s"}, fake.steps());
  const bool waiting = testing::wait_for(
      [&] {
        const std::vector<std::string> calls = fake.calls();
        return !calls.empty() && calls.back() == "pause" && fake.imported_names().size() == 1;
      },
      std::chrono::seconds(20));
  fake.release();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(finished_job(manager, id).imported, 3u);

  std::vector<std::string> calls = fake.calls();
  const auto second = std::find(calls.begin(), calls.end(), "2.jpg");
  ASSERT_NE(second, calls.end());
  EXPECT_EQ(*std::prev(second), "pause");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "settle");
  EXPECT_EQ(calls[calls.size() - 2], "pause");
  // The imports in list order, then the settle.
  calls.erase(std::remove(calls.begin(), calls.end(), "pause"), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg", "settle"}));
}

// Preparation gives way to the job's commits and to the commands on a busy machine.
TEST(ImportJobs, PreparesBelowTheCallersPriority) {
  TempDir dir;
  for (int i = 1; i <= 6; ++i) write_kind(dir / "s" / (std::to_string(i) + ".jpg"), "new");
  FakeSteps fake;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ImportManager manager(3);
  EXPECT_EQ(finished_job(manager, manager.start("p1", {dir / "s"}, fake.steps())).imported, 6u);
  EXPECT_EQ(fake.niceness(), std::set<int>{std::min(own + kPreparationNiceness, 19)});
  // The caller's own thread keeps its priority.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);
}

TEST(ImportJobs, QuickFilesAreReportedInBatchesWhileTheJobStateFollowsEveryFile) {
  TempDir dir;
  for (int i = 1; i <= 40; ++i) write_kind(dir / "s" / (std::to_string(i) + ".jpg"), "new");
  FakeSteps fake;
  fake.hold("9.jpg");  // the last in path order
  ImportManager manager(2, std::chrono::hours(1));
  const std::string id = manager.start("p1", {dir / "s"}, fake.steps());
  // The job's own state counts each file although no callback reported the counts.
  const bool counted = testing::wait_for([&] { return manager.get(id).completed == 39; }, std::chrono::seconds(20));
  fake.release();
  ASSERT_TRUE(counted);

  const store::ImportJob job = finished_job(manager, id);
  EXPECT_EQ(job.imported, 40u);
  // The total once known, then the final state; none of the 40 files in between within the interval.
  const std::vector<store::ImportJob> events = fake.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].total, 40u);
  EXPECT_EQ(events[0].completed, 0u);
  EXPECT_EQ(events[1].status, "completed");
  EXPECT_EQ(events[1].completed, 40u);
}

TEST(ImportJobs, OneRunningJobPerProject) {
  TempDir dir;
  write_kind(dir / "a" / "1.jpg", "new");
  FakeSteps fake;
  fake.hold("1.jpg");
  ImportManager manager(2);
  const std::string first = manager.start("p1", {dir / "a"}, fake.steps());
  const AppError busy = error_of([&] { manager.start("p1", {dir / "a"}, fake.steps()); });
  EXPECT_EQ(busy.code(), "IMPORT_BUSY");
  EXPECT_EQ(busy.message(), "此项目已有导入任务，请等待或取消");
  const std::string other = manager.start("p2", {dir / "a"}, fake.steps());
  EXPECT_NE(first, other);
  EXPECT_EQ(manager.get(first).status, "running");
  fake.release();
  finished_job(manager, first);
  EXPECT_NO_THROW(manager.start("p1", {dir / "a"}, fake.steps()));
  finished_job(manager, first);
}

TEST(ImportJobs, CancelKeepsTheFilesHandledAndDropsTheOneBeingPrepared) {
  TempDir dir;
  for (int i = 1; i <= 5; ++i) write_kind(dir / "s" / (std::to_string(i) + ".jpg"), "new");
  FakeSteps fake;
  fake.hold("2.jpg");
  ImportManager manager(1);  // one preparation at a time: 1, then 2 (held), then the queue
  const std::string id = manager.start("p1", {dir / "s"}, fake.steps());
  ASSERT_TRUE(testing::wait_for([&] { return manager.get(id).completed == 1; }, std::chrono::seconds(20)));
  manager.cancel(id);
  fake.release();

  const store::ImportJob job = finished_job(manager, id);
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(job.total, 5u);
  EXPECT_EQ(job.completed, 1u);
  EXPECT_EQ(job.imported, 1u);
  EXPECT_TRUE(job.failures.empty());
  EXPECT_EQ(fake.imported_names(), std::vector<std::string>{"1.jpg"});
  // Files not yet started when the flag was set are never prepared.
  EXPECT_EQ(fake.prepared_names(), (std::set<std::string>{"1.jpg", "2.jpg"}));
  EXPECT_EQ(fake.events().back().status, "cancelled");
}

TEST(ImportJobs, CancelAndGetOfUnknownOrFinishedJobs) {
  TempDir dir;
  write_kind(dir / "1.jpg", "new");
  FakeSteps fake;
  ImportManager manager(1);
  const AppError unknown_cancel = error_of([&] { manager.cancel("nope"); });
  EXPECT_EQ(unknown_cancel.code(), "NOT_FOUND");
  EXPECT_EQ(unknown_cancel.message(), "导入任务不存在");
  const AppError unknown_get = error_of([&] { manager.get("nope"); });
  EXPECT_EQ(unknown_get.message(), "导入任务不存在；重启后已导入照片仍在项目中");

  const std::string id = manager.start("p1", {dir / "1.jpg"}, fake.steps());
  const store::ImportJob done = finished_job(manager, id);
  manager.cancel(id);  // no effect on a finished job
  EXPECT_EQ(manager.get(id).status, "completed");
  EXPECT_EQ(manager.get(id).imported, done.imported);
}

TEST(ImportJobs, RetryTakesExactlyTheFailedFiles) {
  TempDir dir;
  write_kind(dir / "s" / "1.jpg", "bad");
  write_kind(dir / "s" / "2.jpg", "new");
  write_kind(dir / "s" / "3.jpg", "bad");
  FakeSteps fake;
  ImportManager manager(2);
  const std::string id = manager.start("p1", {dir / "s"}, fake.steps());
  finished_job(manager, id);
  const ImportManager::RetrySource source = manager.retry_source(id);
  const fs::path s = fs::canonical(dir / "s");
  EXPECT_EQ(source.project_id, "p1");
  EXPECT_EQ(source.paths, (std::vector<fs::path>{s / "1.jpg", s / "3.jpg"}));

  const std::string clean = manager.start("p1", {dir / "s" / "2.jpg"}, fake.steps());
  finished_job(manager, clean);
  const AppError nothing = error_of([&] { manager.retry_source(clean); });
  EXPECT_EQ(nothing.code(), "INVALID_INPUT");
  EXPECT_EQ(nothing.message(), "没有可重试的失败照片");
  EXPECT_EQ(error_of([&] { manager.retry_source("nope"); }).code(), "NOT_FOUND");

  fake.hold("1.jpg");
  const std::string running = manager.start("p2", {dir / "s" / "1.jpg"}, fake.steps());
  EXPECT_EQ(error_of([&] { manager.retry_source(running); }).code(), "INVALID_INPUT");
  fake.release();
  finished_job(manager, running);
}

TEST(ImportJobs, FailedExpansionIsOneFailureAndItsRetryTakesEveryPickedPath) {
  TempDir dir;
  write_kind(dir / "a.jpg", "new");
  write_kind(dir / "c.jpg", "new");
  FakeSteps fake;
  ImportManager manager(1);
  const std::vector<fs::path> picked{dir / "a.jpg", dir / "gone.jpg", dir / "c.jpg"};
  const std::string id = manager.start("p1", picked, fake.steps());
  const store::ImportJob job = finished_job(manager, id);
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.total, 0u);
  EXPECT_EQ(job.completed, 0u);
  ASSERT_EQ(job.failures.size(), 1u);
  EXPECT_EQ(job.failures[0].path, (dir / "a.jpg").string());
  EXPECT_EQ(job.failures[0].code, "FILE_IO");
  EXPECT_TRUE(fake.imported_names().empty());
  ASSERT_EQ(fake.events().size(), 1u);

  // Not only the first picked path, which the failure record names.
  EXPECT_EQ(manager.retry_source(id).paths, picked);
}

// Once a job has ended (imported, or its expansion failed) and let go of what it held, the step
// after it runs once on its thread, before waiting for the jobs to end sees it idle.
TEST(ImportJobs, RunsTheStepAfterTheJobOnceItsEndIsPublished) {
  TempDir dir;
  write_kind(dir / "s" / "1.jpg", "new");
  write_kind(dir / "s" / "2.jpg", "new");
  FakeSteps fake;
  std::mutex mu;
  std::vector<std::string> seen;  // each job's status as the step after it finds it
  ImportManager* shared = nullptr;
  std::vector<std::string> ids(2);
  ImportManager manager(2, std::chrono::milliseconds(0), [&] {
    std::lock_guard lock(mu);
    for (const std::string& id : ids)
      if (!id.empty() && shared->get(id).status != "running") seen.push_back(id + " " + shared->get(id).status);
  });
  shared = &manager;
  {
    std::lock_guard lock(mu);
    ids[0] = manager.start("p1", {dir / "s"}, fake.steps());
  }
  ASSERT_TRUE(manager.wait_idle(std::chrono::seconds(20)));
  {
    std::lock_guard lock(mu);
    ids[1] = manager.start("p2", {dir / "gone"}, fake.steps());
  }
  ASSERT_TRUE(manager.wait_idle(std::chrono::seconds(20)));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{ids[0] + " completed", ids[0] + " completed", ids[1] + " completed"}));
  EXPECT_EQ(manager.get(ids[0]).imported, 2u);
}

TEST(ImportJobs, FileNameThatIsNotUtf8IsRefusedBeforePreparation) {
  TempDir dir;
  const fs::path odd = dir / "s" / std::string("caf\xe9.jpg");  // Latin-1 bytes
  write_kind(odd, "new");
  write_kind(dir / "s" / "ok.jpg", "new");
  FakeSteps fake;
  ImportManager manager(1);
  const std::string id = manager.start("p1", {dir / "s"}, fake.steps());
  const store::ImportJob job = finished_job(manager, id);
  EXPECT_EQ(job.imported, 1u);
  ASSERT_EQ(job.failures.size(), 1u);
  EXPECT_EQ(job.failures[0].code, "INVALID_PATH");
  EXPECT_NE(job.failures[0].path.find("caf\xEF\xBF\xBD.jpg"), std::string::npos);
  EXPECT_EQ(fake.prepared_names(), std::set<std::string>{"ok.jpg"});
  // The retry names the real file, not its replaced text.
  EXPECT_EQ(manager.retry_source(id).paths, std::vector<fs::path>{fs::canonical(odd)});
}

}  // namespace
}  // namespace halvesta::import
