// The shared core start-up, in its order.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// What the program's own writes killed part-way left in the data root goes at the next start: a
// device key's temporary name, an export's hidden folder and its record; the records' folder is the
// owner's alone whatever the umask.
TEST(StartCore, TheNextStartSweepsWhatKilledWritesLeftAndKeepsItsRecordsPrivate) {
  halvesta::testing::TempDir root;
  const fs::path data = root / "data" / "Corvalen";
  fs::create_directories(data);
  std::ofstream(data / "cloud-device-id.0f4e1d2c-3b4a-4c5d-8e6f-7a8b9c0d1e2f.tmp") << "half a key";
  const mode_t mask = ::umask(0);
  {
    shell::Backend backend = shell::start_core(data);
    EXPECT_FALSE(fs::exists(data / "cloud-device-id.0f4e1d2c-3b4a-4c5d-8e6f-7a8b9c0d1e2f.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((data / "exports-in-flight").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  ::umask(mask);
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
