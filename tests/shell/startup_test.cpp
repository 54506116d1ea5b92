// The shared core start-up, in its order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/lib.h"
#include "support/project_store.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace startup_test {

using namespace halvesta;

namespace {

namespace fs = std::filesystem;

TEST(StartCore, FirstStartThenARestartWithATaskLeftRunning) {
  halvesta::testing::TempDir root;
  const fs::path data = root / "data" / "Corvalen";
  std::vector<fs::path> allowed;
  {
    shell::Backend backend = shell::start_core(data, [&](const fs::path& cache) { allowed.push_back(cache); });
    EXPECT_TRUE(fs::is_directory(data / "cache"));
    EXPECT_EQ(backend.cache_dir, data / "cache");
    EXPECT_EQ(allowed, std::vector<fs::path>{data / "cache"});
    EXPECT_TRUE(fs::exists(data / "projects.sqlite"));
    EXPECT_EQ(backend.cloud->origin(), "https://cloud.corvalen.app");
    EXPECT_EQ(backend.cloud->session_service(), "app.corvalen.halvesta.studio.cloud-session");
    EXPECT_EQ(backend.cloud->avatar_cache(), data / "cache" / "avatars");
    EXPECT_EQ(backend.cloud->device_file(), data / "cloud-device-id");
    EXPECT_EQ(backend.engine.ai_config().keySource, "halvesta");
    store::Lease db = backend.store.lease();
    db.exec(
        "INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','2026-01-01T00:00:00+00:00',"
        "'2026-01-01T00:00:00+00:00')");
    db.prepare(
          "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
          "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,'[]','[]',1,'running','r',"
          "?,?,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')")
        .bind(1, halvesta::testing::kTaskBudgetJson)
        .bind(2, halvesta::testing::kTaskUsageJson)
        .run();
  }
  shell::Backend again = shell::start_core(data);
  EXPECT_EQ(halvesta::testing::scalar(again.store, "SELECT state FROM agent_tasks WHERE id='t'"), "interrupted");
}

TEST(StartCore, FailuresStopStartUpWithTheirText) {
  halvesta::testing::TempDir root;
  // The asset scope refuses the cache folder.
  try {
    shell::start_core(root / "a", [](const fs::path&) { throw std::runtime_error("scope refused"); });
    ADD_FAILURE();
  } catch (const shell::StartupError& e) {
    EXPECT_STREQ(e.what(), "scope refused");
  }
  // The database cannot be opened: the store error's message, without its code.
  fs::create_directories(root / "b" / "projects.sqlite");
  try {
    shell::start_core(root / "b");
    ADD_FAILURE();
  } catch (const shell::StartupError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("本地数据库操作失败：", 0), 0u) << e.what();
  }
  // The data root cannot be made.
  std::ofstream(root / "file") << "x";
  EXPECT_THROW(shell::start_core(root / "file" / "data"), shell::StartupError);
}

}  // namespace

}  // namespace startup_test
