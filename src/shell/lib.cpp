#include "shell/lib.h"

#include "base/text.h"
#include "bridges/board_review_pages.h"
#include "bridges/continuation_bridges.h"
#include "bridges/preference_proposal.h"
#include "creative_context/binding/creative.h"
#include "engine/recovery.h"
#include "images/durable_output.h"
#include "images/image_pipeline.h"
#include "knowledge/corpus.h"
#include "knowledge/semantic.h"
#include "knowledge/semantic_index.h"
#include "memory/memory.h"
#include "memory/memory_control.h"
#include "pipeline/command_handler.h"
#include "platform/paths.h"
#include "platform/private_folders.h"
#include "review/editorial_actions.h"
#include "tools/tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>

#include "import/seed_demo.h"
#include "store/damage_check.h"
#include "store/database_files.h"
#include "store/db.h"

namespace halvesta::shell {
namespace {

// The line after the error of a store that could not be opened: which file, and where the newest
// whole pre-upgrade backup beside it is, so the user knows what to restore from (a copy cut short
// by an older build is passed over).
std::string unopened_store_line(const std::filesystem::path& database) {
  const std::vector<std::filesystem::path> backups = store::database_files(database).backups;
  const auto whole = std::find_if(backups.begin(), backups.end(), store::looks_whole);
  return "数据库文件：" + database.string() + "；" +
         (whole == backups.end() ? std::string("旁边没有升级前备份") : "最新的升级前备份：" + whole->string());
}

// The bytes of the demo's photos, which a first start copies into the cache.
std::uintmax_t demo_bytes() {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const std::filesystem::path& photo : import::demo_photos(platform::resource_dir() / "demo")) {
    const std::uintmax_t size = std::filesystem::file_size(photo, ec);
    if (!ec) total += size;
  }
  return total;
}

// What seeding the demo writes on the disk, 0 once it was seeded to its end: the copies of its
// photos and their previews (each about the photos' size; a first start measured 4.4 MB in all for
// 1.9 MB of photos, its new store included) and 2 MiB for the store's rows and their log.
std::uintmax_t demo_need(const std::filesystem::path& cache_dir) {
  const std::filesystem::path originals = cache_dir / "demo-originals";
  std::error_code ec;
  if (std::filesystem::exists(originals, ec) && !std::filesystem::exists(originals / ".seeding", ec)) return 0;
  return 2 * demo_bytes() + (std::uintmax_t{2} << 20);
}

// The start's notice of the pre-upgrade backups beside the store (each upgrade leaves one more, and
// the program removes none): how many, what they take, where, and that the user may remove them.
std::string backups_notice(const std::filesystem::path& database, const std::vector<std::filesystem::path>& backups) {
  if (backups.empty()) return {};
  std::uintmax_t held = 0;
  std::string names;
  std::error_code ec;
  for (const std::filesystem::path& backup : backups) {
    const std::uintmax_t size = std::filesystem::file_size(backup, ec);
    if (!ec) held += size;
    names += (names.empty() ? "" : "、") + backup.filename().string();
  }
  return "升级前备份：数据文件夹 " + database.parent_path().string() + " 中有 " + std::to_string(backups.size()) +
         " 个，共 " + store::megabytes(held) +
         "（程序不会删除它们；确认升级后的项目无误、不再需要时，可以在程序退出后删除或移到别的磁盘）：" + names;
}

// The official origin, or the trimmed value of "CORVALEN_CLOUD_ORIGIN" when it is set and not
// empty; either passes the client's origin check.
std::string cloud_origin() {
  const char* value = std::getenv(std::string(cloud::kCloudOriginVariable).c_str());
  const std::string_view trimmed = value ? base::trim_unicode(value) : std::string_view();
  return std::string(trimmed.empty() ? cloud::kOfficialOrigin : trimmed);
}

// Tests hold the damage check beside the start until they release it: with
// HALVESTA_TEST_HOLD_DAMAGE_CHECK naming a FIFO, the check begins once a writer has opened it and
// closed it again.
void hold_damage_check() {
  const char* fifo = std::getenv("HALVESTA_TEST_HOLD_DAMAGE_CHECK");
  if (!fifo || !*fifo) return;
  const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte;
  for (ssize_t n; (n = ::read(fd, &byte, 1)) != 0;)
    if (n < 0 && errno != EINTR) break;
  ::close(fd);
}
}  // namespace

Backend start_core(const std::filesystem::path& data_root,
                   const std::function<void(const std::filesystem::path& cache_dir)>& allow_cache,
                   const std::function<void(const AppError& damage)>& damaged) {
  const std::filesystem::path cache_dir = data_root / "cache";
  // The projects are the user's alone: the data root, the cache and the store's files are kept
  // from other local users whatever the umask (exports are written as the user's umask says).
  try {
    platform::ensure_private_data_root(data_root);
    platform::ensure_private_directory(cache_dir);
    // Previews rebuilt by a process that stopped mid-way; no command runs yet.
    platform::remove_scratch_folders(cache_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw StartupError(AppError::os_error_text(e.code().value()));
  }
  // What an export of an ended process left beside its chosen name goes before any new one begins
  // (the records of processes still running, a harness beside the window, are theirs to keep).
  const std::filesystem::path exports_in_flight = data_root / "exports-in-flight";
  images::durable::sweep_leftovers(exports_in_flight);
  images::durable::keep_record_at(exports_in_flight);
  // No export is ever written over the store, its backups, the program's other files or the cache.
  images::durable::protect_folder(data_root, false);
  images::durable::protect_folder(cache_dir, true);
  const std::filesystem::path database = data_root / store::kDatabaseFileName;
  std::optional<store::Store> store;
  try {
    store.emplace(damaged ? store::open_checking_damage_later(database) : store::Store::open(database));
  } catch (const AppError& e) {
    // A full disk is named with what the upgrade's backup needs and the backups that hold space.
    const std::string full =
        store::is_full_disk(e)
            ? "\n" + store::full_disk_text(database, store::upgrade_room_bytes(database) + demo_need(cache_dir))
            : "";
    throw StartupError(e.message() + full + "\n" + unopened_store_line(database));
  }
  // The damage check reads the whole file (a second at 100,000 photos), so it runs beside the rest
  // of the start and the first commands; the store's writes wait for its verdict meanwhile.
  if (damaged)
    std::thread([store = *store, damaged]() mutable {
      hold_damage_check();
      if (const std::optional<AppError> damage = store::check_damage_beside(store)) damaged(*damage);
    }).detach();
  try {
    const store::DatabaseFiles files = store::database_files(database);
    for (const auto& list : {files.store, files.backups})
      for (const std::filesystem::path& file : list) platform::make_owner_only(file);
    if (const std::string notice = backups_notice(database, files.backups); !notice.empty())
      std::fprintf(stderr, "%s\n", notice.c_str());
  } catch (const std::filesystem::filesystem_error& e) {
    throw StartupError(AppError::os_error_text(e.code().value()));
  }
  if (allow_cache) {
    try {
      allow_cache(cache_dir);
    } catch (const std::exception& e) {
      throw StartupError(e.what());
    }
  }
  // Creative bindings (checkpoints, recovery included) name the build's knowledge material.
  agent::creative::set_knowledge_sha256(agent::knowledge::digest());
  // Continuing an earlier draft freezes its review through the bridges; checkpoints check it.
  agent::continuation_bridges::wire();
  try {
    agent::recover(*store);
    import::ensure_demo(*store, platform::resource_dir() / "demo", cache_dir);
  } catch (const AppError& e) {
    // Refused by the damage the check beside found: told as a failed opening is.
    const std::optional<AppError> damage = store->damage_verdict();
    if (damage && damage->message() == e.message()) throw StartupError(e.message() + "\n" + unopened_store_line(database));
    // The demo's copies are what a first start writes besides the store.
    if (store::is_full_disk(e))
      throw StartupError(e.message() + "\n" + store::full_disk_text(database, demo_need(cache_dir)));
    throw StartupError(e.message());
  }
  std::shared_ptr<cloud::CloudAuth> cloud;
  try {
    cloud = cloud::CloudAuth::create(cloud_origin(), platform::kApplicationIdentifier);
  } catch (const AppError& e) {
    throw StartupError(e.message());
  }
  cloud->set_avatar_cache(cache_dir / "avatars");
  cloud->set_device_file(data_root / "cloud-device-id");
  // The memory services behind the tool "retrieve_preferences".
  agent::tools::Branches& plug = agent::tools::branches();
  plug.retrievable_for_goal = [](store::Lease& db, const std::string& project, const std::string& goal, std::size_t limit) {
    return agent::memory::retrievable_for_goal(db, project, goal, limit);
  };
  plug.retrievable_author = [](store::Lease& db, const agent::Task& task, std::size_t limit) {
    return agent::memory::retrievable_author(db, task, limit);
  };
  plug.filter_for_task = [](store::Lease& db, const agent::Task& task, json::Value& retrieval) {
    agent::preference_proposal::filter_for_task(db, task, retrieval);
  };
  // Retrieval ranks hypotheses on the device too; purging a project's observations clears its
  // vector cache.
  agent::memory::set_semantic_ranker([](std::string_view query, const std::vector<std::string>& texts,
                                        const std::vector<std::string>& keys, std::uint32_t budget_ms) {
    const agent::knowledge::semantic::SemanticRanking ranking =
        agent::knowledge::semantic::rank_cached(std::string(query), texts, keys, std::nullopt, budget_ms);
    std::map<std::string, std::optional<double>> scores;
    for (std::size_t i = 0; i < keys.size(); ++i)
      scores[keys[i]] = i < ranking.scores.size() ? ranking.scores[i] : std::nullopt;
    return scores;
  });
  agent::memory_control::set_index_clearer([](const store::Store& s, std::string_view project_id) {
    agent::knowledge::semantic_index::clear(s, project_id);
  });
  // The review subsystem serves the canvas pipeline's editorial actions and the undo of merges.
  review::wire_editorial_review();
  // A board draft's frozen review pages its photo observations through the agent's bridge.
  static const agent::revision_observations::BoardReviewPages board_review_pages;
  review::set_revision_observation_pages(&board_review_pages);
  agent::engine::AgentEngine engine = agent::engine::AgentEngine::from_env(*store, cloud);
  return Backend{std::move(cloud), std::move(engine), std::move(*store), cache_dir};
}

Backend& start_up(std::optional<Backend>& backend, const std::filesystem::path& data_root,
                  const StartupHooks& hooks) {
  // A damaged file ends the process as a failed opening does, once the commands in flight have been
  // answered with the damage. A start that fails meanwhile (its recovery refused by the same damage)
  // reports its own failure instead.
  struct Outcome {
    std::mutex mu;
    std::condition_variable told;
    std::optional<bool> started;
  };
  const auto outcome = std::make_shared<Outcome>();
  const auto settle = [&](bool started) {
    std::lock_guard lock(outcome->mu);
    outcome->started = started;
    outcome->told.notify_all();
  };
  const auto damaged = [outcome, failed = hooks.failed, drain = hooks.drain, end = hooks.end_damaged,
                        database = data_root / store::kDatabaseFileName](const AppError& damage) {
    {
      std::unique_lock lock(outcome->mu);
      outcome->told.wait(lock, [&] { return outcome->started.has_value(); });
      if (!*outcome->started) return;
    }
    const std::string what = damage.message() + "\n" + unopened_store_line(database);
    if (failed)
      failed(what);
    else
      std::fprintf(stderr, "start-up failed: %s\n", what.c_str());
    std::fflush(stderr);
    if (end) return end(damage);
    if (drain) drain();
    // Not every stream: standard input's lock is held by a reader blocked in a read.
    std::fflush(stdout);
    std::_Exit(1);
  };
  try {
    backend.emplace(start_core(data_root, hooks.allow_cache, damaged));
    if (hooks.wire) hooks.wire(*backend);
  } catch (...) {
    settle(false);
    throw;
  }
  settle(true);
  // What the first edit of the latest project reads is built before it comes.
  // The cache's sweep comes after it: it lists and looks up every cached file, which on a large
  // project would take the machine's time from the reads of the first edit.
  hooks.spawn([store = backend->store, cache = backend->cache_dir] {
    pipeline::warm_up(store);
    platform::remove_former_scratch_folders(cache);
    images::sweep_cache_at_startup(store, cache);
  });
  return *backend;
}

void wait_for_damage_check(const Backend& backend) {
  if (!backend.store.damage_verdict()) return;
  // The check's report ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace halvesta::shell
