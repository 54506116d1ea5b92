// halvesta-headless as a black box: JSON lines through a pipe, a temporary XDG_DATA_HOME, and the
// loopback HTTP mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include "harness_process.h"
#include "kept_address.h"
#include "page_copy.h"
#include "platform/paths.h"
#include "platform/serve_lock.h"
#include "shell/version.h"
#include "store/database_files.h"
#include "store/db.h"
#include "store/migrations.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/keyring_item.h"
#include "support/process.h"
#include "support/project_fixture.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace headless_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

class Headless : public ::testing::Test {
 protected:
  TempDir home{"halvesta-headless"};
  std::filesystem::path data_root() const {
    return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen";
  }
  // Projects written into the data root before the harness starts: "p" with a photo and an
  // event, and the archived "old" after real use.
  void seed() {
    std::filesystem::create_directories(data_root() / "cache");
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    ProjectRow p;
    p.id = "p";
    p.title = "Walk";
    insert_project(db, p);
    PhotoRow photo;
    photo.id = "ph1";
    photo.project_id = "p";
    insert_photo(db, photo);
    EventRow e;
    e.id = "e1";
    e.project_id = "p";
    e.photo_id = "ph1";
    e.next_json = R"({"status":"keep"})";
    insert_decision_event(db, e);
    ProjectRow old;
    old.id = "old";
    old.deleted_at = "2024-06-01T00:00:00+00:00";
    insert_project(db, old);
    seed_used_project(db, "old");
  }
};

TEST_F(Headless, FirstStartCreatesTheDataRootAndListsTheDemoProject) {
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"list_projects"})");
  const json::Value listed = h.reply_to(1)["resolve"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "demo-first-walk");
  EXPECT_GT(listed[0]["photos"].size(), 8u);
  EXPECT_TRUE(listed[0]["events"].is_array());
  h.close_input();
  EXPECT_TRUE(h.rest().empty());
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  EXPECT_TRUE(std::filesystem::is_directory(data_root() / "cache"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data_root() / "projects.sqlite"));
}

TEST_F(Headless, ProjectCommandsAnswerAsThePageReceivesThem) {
  seed();
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"get_project","args":{"projectId":"p"}})");
  const std::optional<std::string> first = h.line();
  ASSERT_TRUE(first);
  // Written in the record's field order.
  EXPECT_TRUE(first->starts_with(
      R"({"id":1,"resolve":{"id":"p","archived":false,"title":"Walk","brief":"","revision":1,"updatedAt":)"))
      << *first;
  EXPECT_NE(first->find(R"("events":[{"id":"e1","photoId":"ph1","actor":"user","kind":"decision",)"
                        R"("previousJson":null,"nextJson":"{\"status\":\"keep\"}",)"),
            std::string::npos)
      << *first;
  EXPECT_NE(first->find(R"("bookMark":null,"isMissing":true})"), std::string::npos) << *first;

  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"id":2,"cmd":"get_project","args":{}})",
       R"({"id":2,"reject":"command get_project missing required key projectId"})"},
      {R"({"id":3,"cmd":"get_projects","args":{}})", R"({"id":3,"reject":"Command get_projects not found"})"},
      {R"({"id":4,"cmd":"set_project_tags","args":{"projectId":"p","tags":[" 家庭 ","家庭","Film","film"]}})",
       R"({"id":4,"resolve":{"ok":true,"tags":["家庭","Film","film"]}})"},
      {R"({"id":5,"cmd":"get_project","args":{"projectId":"old"}})",
       R"({"id":5,"reject":{"code":"NOT_FOUND","message":"项目不存在或已归档","retriable":false}})"},
      {R"({"id":6,"cmd":"delete_project","args":{"projectId":"p"}})",
       R"({"id":6,"reject":{"code":"PROJECT_NOT_ARCHIVED","message":"请先归档项目，再删除","retriable":false}})"},
      {R"({"id":7,"cmd":"list_projects","args":{"archived":true,"compact":true}})", nullptr},
      {R"({"id":8,"cmd":"delete_project","args":{"projectId":"old"}})", R"({"id":8,"resolve":null})"},
      {R"({"id":9,"cmd":"list_projects","args":{"archived":true}})", R"({"id":9,"resolve":[]})"},
      {R"({"id":"text-id","cmd":"get_project","args":{"projectId":7}})",
       R"({"id":"text-id","reject":"invalid args `projectId` for command `get_project`: invalid type: integer `7`, )"
       R"(expected a string"})"},
      {R"({"id":10,"args":{}})", R"({"id":10,"reject":"a command line needs a \"cmd\" string"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    h.send(c.line);
    const std::optional<std::string> reply = h.line();
    ASSERT_TRUE(reply);
    if (c.reply) {
      EXPECT_EQ(*reply, c.reply);
    } else {
      EXPECT_TRUE(reply->starts_with(R"({"id":7,"resolve":[{"id":"old","archived":true,)")) << *reply;
    }
  }
  h.send(R"({"id":11,"cmd":"get_project","args":{"projectId":"p","compact":true}})");
  const json::Value compact = h.reply_to(11);
  EXPECT_EQ(compact["resolve"]["tags"], json::parse(R"(["家庭","Film","film"])"));
  EXPECT_EQ(compact["resolve"]["events"][0]["nextJson"], nullptr);
  EXPECT_EQ(compact["resolve"]["events"][0]["contextJson"], "{}");

  h.send("not json");
  h.send(R"({"dialog":{"path":"/x"}})");
  h.send(R"({"dialog":["/a.jpg"]})");
  h.send(R"({"dialog":null})");
  h.send("");
  h.close_input();
  const std::vector<std::string> rest = h.rest();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_TRUE(rest[0].starts_with(R"({"error":"unreadable line: )")) << rest[0];
  EXPECT_EQ(rest[1], R"({"error":"\"dialog\" must be an array of paths or null"})");
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(Headless, RunsCommandsConcurrentlyAndAnswersAllBeforeExiting) {
  seed();
  HarnessProcess h(home.path());
  for (int i = 1; i <= 24; ++i)
    h.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + (i % 2 ? "list_projects" : "get_project") +
           R"(","args":{"projectId":"p"}})");
  h.close_input();
  const auto replies = replies_by_id(h.rest());
  EXPECT_EQ(replies.size(), 24u);
  for (const auto& [id, reply] : replies) EXPECT_TRUE(reply.contains("resolve")) << reply.dump();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(Headless, APhotoThatLostItsAliasIsTiedBackToItsAssetAtStartUp) {
  seed();
  {
    // The next open gives "ph1" its asset; then only the alias row is lost, and a later photo waits.
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    db.exec("DELETE FROM asset_aliases WHERE photo_id='ph1'");
    PhotoRow later;
    later.id = "ph2";
    later.project_id = "p";
    later.import_index = 2;
    later.content_sha256 = std::string(64, 'b');
    insert_photo(db, later);
  }
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"list_projects"})");
  const json::Value listed = h.reply_to(1);
  ASSERT_TRUE(listed.contains("resolve")) << listed;
  h.close_input();
  h.rest();
  ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
  store::Store s = store::Store::open_pool(database_in(data_root()));
  EXPECT_EQ(scalar(s, "SELECT group_concat(photo_id||'>'||asset_id, ' ') FROM (SELECT * FROM asset_aliases a "
                      "JOIN photos p ON p.id=a.photo_id WHERE p.project_id='p' ORDER BY photo_id)"),
            "ph1>ph1 ph2>ph2");
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM source_assets WHERE project_id='p'"), "2");
}

TEST_F(Headless, AStartUpFailureEndsTheProcess) {
  std::filesystem::create_directories(data_root());
  std::ofstream(data_root() / "cache") << "a file where the cache folder belongs";
  HarnessProcess h(home.path());
  h.close_input();
  EXPECT_TRUE(h.rest().empty());
  EXPECT_EQ(h.wait_exit(), 1);
  EXPECT_NE(h.error_output().find("start-up failed"), std::string::npos) << h.error_output();
}

// --version prints the release's version, from the harness and from the start script, with or
// without a display, and starts nothing: no data folder, no kept address.
TEST_F(Headless, VersionIsTheReleasesAndStartsNothing) {
  const std::string release(shell::config::kReleaseVersion);
  struct Case {
    const char* name;
    std::vector<std::string> program;
    bool display;
    std::string says;
  };
  const std::vector<std::string> script = {"/bin/bash", HALVESTA_SOURCE_DIR "/src/app/halvesta.sh"};
  const Case cases[] = {
      {"the harness", {HALVESTA_HEADLESS_PATH}, false, "halvesta-headless " + release},
      {"the start script without a display", script, false, "halvesta " + release},
      {"the start script under a display", script, true, "halvesta " + release},
  };
  TempDir outputs{"halvesta-version"};
  for (const Case& c : cases) {
    // Its standard output into the file ChildProcess keeps standard error in.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >&2", "sh", "/usr/bin/env", "-u", "WAYLAND_DISPLAY"};
    if (c.display) {
      argv.push_back("DISPLAY=:9517");
    } else {
      argv.insert(argv.end(), {"-u", "DISPLAY"});
    }
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    argv.push_back("--version");
    const std::filesystem::path out = outputs.path() / "out";
    std::filesystem::remove(out);
    ChildProcess program(argv,
                         {"XDG_DATA_HOME=" + home.path().string(), "XDG_STATE_HOME=" + (home.path() / "state").string(),
                          "HALVESTA_HEADLESS=" HALVESTA_HEADLESS_PATH, "HALVESTA_DESKTOP_BINARY=/nonexistent/halvesta"},
                         out);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(60)), 0) << c.name << ": " << read_file(out);
    EXPECT_EQ(read_file(out), c.says + "\n") << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << c.name;
  }
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777u : 0u;
}

TEST_F(Headless, KeepsTheDataRootFromOtherUsersButExportsAsTheUmaskSays) {
  const ScopedUmask open_mask(022);
  // A data root of an earlier version, made under this umask: tightened at start-up.
  seed();
  ASSERT_EQ(mode_of(data_root()), 0755u);
  ASSERT_EQ(mode_of(database_in(data_root())), 0644u);
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"list_projects"})");
  ASSERT_TRUE(h.reply_to(1).contains("resolve"));
  const std::filesystem::path csv = home.path() / "walk.csv";
  h.send(R"({"dialog":[")" + csv.string() + R"("]})");
  h.send(R"({"id":2,"cmd":"export_project","args":{"projectId":"p","format":"csv"}})");
  std::vector<std::string> others;
  EXPECT_TRUE(h.reply_to(2, &others).contains("resolve"));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  for (const std::filesystem::path& dir : {data_root(), data_root() / "cache"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  const std::filesystem::path db = database_in(data_root());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = db;
    file += suffix;
    if (*suffix == '\0' || std::filesystem::exists(file)) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
  EXPECT_EQ(mode_of(csv), 0644u);

  // A first start creates them so.
  TempDir fresh{"halvesta-fresh"};
  HarnessProcess first(fresh.path());
  first.close_input();
  first.rest();
  EXPECT_EQ(first.wait_exit(), 0) << first.error_output();
  const std::filesystem::path root = fresh.path() / std::string(platform::kApplicationIdentifier) / "Corvalen";
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "cache"), 0700u);
  EXPECT_EQ(mode_of(database_in(root)), 0600u);
}

// Every folder a start makes, from the data home it finds missing down to the cache, and the
// application's folders an earlier start left open, are the user's alone whatever the umask, so
// that no other user can rename the data root away; the folder holding the data home is left as
// it was.
TEST_F(Headless, EveryFolderAStartMakesIsTheOwnersAloneWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t mask;
    bool earlier;  // the application's folders there already, made open by an earlier start
  };
  const Case cases[] = {{"a first start, umask 000", 0, false},
                        {"a first start, umask 022", 022, false},
                        {"after an open earlier start, umask 000", 0, true},
                        {"after an open earlier start, umask 022", 022, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base{"halvesta-modes"};
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const std::filesystem::path data_home = base / "share" / "data";
    const std::filesystem::path app = data_home / std::string(platform::kApplicationIdentifier);
    const ScopedUmask scoped(c.mask);
    // An earlier start that stopped while rebuilding previews left their scratch folder.
    const std::filesystem::path left = app / "Corvalen" / "cache" / ".scratch" / "observation-backfill-1";
    if (c.earlier) {
      std::filesystem::create_directories(left);
      write_file(left / "preview.jpg", "pixels");
      for (const std::filesystem::path& dir : {app, app / "Corvalen"}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    HarnessProcess h(data_home);
    h.send(R"({"id":1,"cmd":"list_projects"})");
    ASSERT_TRUE(h.reply_to(1).contains("resolve")) << h.error_output();
    h.close_input();
    h.rest();
    ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
    EXPECT_EQ(mode_of(base.path()), 0755u);
    // The levels above the application's folder: made owner-only, or left as they were.
    const unsigned above = c.earlier ? 0777u & ~c.mask : 0700u;
    for (const std::filesystem::path& dir : {base / "share", data_home}) EXPECT_EQ(mode_of(dir), above) << dir;
    std::size_t folders = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(app)) {
      if (e.is_directory()) {
        ++folders;
        EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
      } else if (e.is_regular_file()) {
        EXPECT_EQ(mode_of(e.path()) & 077u, 0u) << e.path();
      }
    }
    EXPECT_GE(folders, 2u);  // the data root and its cache at least
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(mode_of(app), 0700u);
  }
}

TEST_F(Headless, AStoreThatCannotBeOpenedIsNamedWithItsNewestBackupAndLeftAsItIs) {
  std::filesystem::create_directories(data_root() / "cache");
  const std::filesystem::path db = database_in(data_root());
  const std::string garbage(4096, 'x');
  write_file(db, garbage);
  // A whole database of two pages, and the same cut to its first kilobyte (what a copy ended by
  // a full disk leaves).
  std::string whole;
  {
    TempDir scratch("halvesta-backup-bytes");
    store::ConnectionOptions plain;
    plain.wal = false;
    store::Store small = store::Store::open_pool(scratch / "small.sqlite", plain);
    small.lease().exec("CREATE TABLE t (x)");
    small.close();
    whole = read_file(scratch / "small.sqlite");
  }
  const std::string cut = whole.substr(0, 1024);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> backups;  // oldest first: path, bytes
    std::string line;
  };
  const std::filesystem::path older = data_root() / "projects.backup-before-v40-a.sqlite";
  const std::filesystem::path newer = data_root() / "projects.backup-before-v41-b.sqlite";
  const Case cases[] = {
      {"no backup", {}, "数据库文件：" + db.string() + "；旁边没有升级前备份"},
      {"two backups", {{older.string(), whole}, {newer.string(), whole}},
       "数据库文件：" + db.string() + "；最新的升级前备份：" + newer.string()},
      {"the newest cut short", {{older.string(), whole}, {newer.string(), cut}},
       "数据库文件：" + db.string() + "；最新的升级前备份：" + older.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& [backup, bytes] : c.backups) {
      write_file(backup, bytes);
      std::filesystem::last_write_time(backup, stamp);
      stamp += std::chrono::hours(1);
    }
    const auto mode_before = mode_of(db);
    HarnessProcess h(home.path());
    h.close_input();
    EXPECT_TRUE(h.rest().empty());
    EXPECT_EQ(h.wait_exit(), 1);
    const std::string err = h.error_output();
    EXPECT_NE(err.find("start-up failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("file is not a database"), std::string::npos) << err;  // the store's own text
    EXPECT_NE(err.find("\n" + c.line + "\n"), std::string::npos) << err;
    EXPECT_EQ(read_file(db), garbage);
    EXPECT_EQ(mode_of(db), mode_before);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_root()))
      files += entry.is_regular_file() && entry.path().filename() != "projects.sqlite.open-lock";
    EXPECT_EQ(files, 1 + c.backups.size());  // no journal, no new backup, nothing moved
  }
}

TEST_F(Headless, AStoreDamagedWhereStartUpDoesNotReadEndsTheProcessAfterItsCheck) {
  seed();
  const std::filesystem::path db = database_in(data_root());
  {
    store::Store s = store::Store::open(db);
    {
      // The demo seeded already: the start itself writes nothing.
      store::Lease lease = s.lease();
      ProjectRow demo;
      demo.id = "demo-first-walk";
      insert_project(lease, demo);
    }
    s.lease().exec(
        "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
        "INSERT INTO filler SELECT randomblob(300) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // A page in the middle of the filler table overwritten: nothing the start reads.
  const auto size = std::filesystem::file_size(db);
  const auto at = static_cast<std::streamoff>(size / 2 / 4096 * 4096);
  const std::string garbage(4096, '\x5a');
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f << garbage;
  }
  // The input stays open: the process ends by itself once the check has found the damage, whether
  // a command came first or not. No write is answered ok meanwhile: each waits for the check and is
  // answered with the damage, as is every command the store refuses after it.
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"list_projects","args":{"compact":true}})");
  for (int id = 2; id <= 9; ++id)
    h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"set_project_tags","args":{"projectId":"p","tags":["t)" +
           std::to_string(id) + R"("]}})");
  const std::string damage = "本地数据库操作失败：数据库文件已损坏，未打开：";
  for (const std::string& text : h.rest()) {
    const json::Value line = json::Value::parse(text);
    if (!line.contains("id")) continue;
    SCOPED_TRACE(text);
    if (line["id"] != 1) {
      EXPECT_FALSE(line.contains("resolve"));
    }
    if (line.contains("reject")) {
      EXPECT_TRUE(line["reject"]["message"].get<std::string>().starts_with(damage));
    }
  }
  EXPECT_EQ(h.wait_exit(), 1);
  const std::string err = h.error_output();
  EXPECT_NE(err.find("start-up failed: " + damage), std::string::npos) << err;
  EXPECT_NE(err.find("\n数据库文件：" + db.string() + "；旁边没有升级前备份\n"), std::string::npos) << err;
  std::ifstream in(db, std::ios::binary);
  in.seekg(at);
  std::string page(garbage.size(), '\0');
  in.read(page.data(), static_cast<std::streamsize>(page.size()));
  EXPECT_EQ(page, garbage);  // what the start wrote meanwhile went elsewhere
}

namespace {

// Whether this machine lets a test mount a small file system of its own (a mount namespace).
bool small_disks_allowed() { return std::system("unshare -m true >/dev/null 2>&1") == 0; }

// Runs the harness with a file system of `kib` KiB at `root` (in a mount namespace of its own),
// holding a copy of what `stage` holds: a full disk as the system tells it (ENOSPC).
std::vector<std::string> on_small_disk(const std::filesystem::path& root, const std::filesystem::path& stage, int kib) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
          "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs \"$0\" && cp -a \"$1\"/. \"$0\"/ && shift && "
          "exec \"$@\"",
          root.string(), stage.string()};
}

std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

}  // namespace

// A start stopped by a full disk names it as one (not as an input/output error), with what the step
// needs and, when pre-upgrade backups hold the space, which ones: the demo's copies on a first start,
// and the backup of an upgrade beside two earlier backups; an export onto a full disk says so too.
TEST_F(Headless, AStartOnAFullDiskNamesTheFullDiskWithTheSpaceNeededAndTheBackupsThatHoldIt) {
  if (!small_disks_allowed()) GTEST_SKIP() << "no mount namespace for a small file system here";
  std::filesystem::create_directories(data_root());
  struct Case {
    const char* name;
    bool upgrade;  // a store waiting for an upgrade, with two whole backups beside it
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"the demo's copies on a first start", false,
       {"start-up failed: 文件操作失败：No space left on device (os error 28)\n磁盘空间不足（No space left on device）：这一步需要约 "}},
      {"the backup of an upgrade", true,
       {"start-up failed: 本地数据库操作失败：磁盘空间不足（No space left on device）：数据文件夹 ",
        "（error returned from database: (code: 13) database or disk is full）\n"
        "磁盘空间不足（No space left on device）：这一步需要约 ",
        "；其中 2 个升级前备份占用 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir stage("halvesta-stage");
    std::vector<std::string> backups;
    if (c.upgrade) {
      store::OpenOptions old;
      old.migrations = store::migrations().first(33);
      store::Store s = store::Store::open(stage / "projects.sqlite", old);
      s.lease().exec(
          "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
          "INSERT INTO filler SELECT randomblob(1000) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
      s.close();
      for (const char* id : {"a", "b"}) {
        const std::string name = std::string("projects.backup-before-v33-") + id + ".sqlite";
        std::filesystem::copy_file(stage / "projects.sqlite", stage / name);
        backups.push_back((data_root() / name).string());
      }
    }
    // Room for what the stage holds and half a megabyte more: not for a backup of 1 MB, nor for the
    // demo's copies (1.8 MB) beside a new store.
    const int kib = static_cast<int>(folder_bytes(stage.path()) / 1024) + (c.upgrade ? 512 : 1536);
    HarnessProcess h(home.path(), {}, on_small_disk(data_root(), stage.path(), kib));
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 1);
    const std::string err = h.error_output();
    for (const std::string& text : c.told) EXPECT_NE(err.find(text), std::string::npos) << err;
    for (const std::string& backup : backups) EXPECT_NE(err.find(backup), std::string::npos) << err;
    EXPECT_EQ(err.find("os error 5"), std::string::npos) << err;
    // The need it names is enough: on a disk with that much room beside what the stage holds, the
    // same start goes through.
    const std::uint64_t named = halvesta::testing::bytes_named(err, "这一步需要约 ");
    ASSERT_GT(named, 0u) << err;
    const int enough = static_cast<int>(folder_bytes(stage.path()) / 1024) + static_cast<int>(named / 1024) + 1;
    HarnessProcess again(home.path(), {}, on_small_disk(data_root(), stage.path(), enough));
    again.send(R"({"id":1,"cmd":"list_projects","args":{"compact":true}})");
    const json::Value listed = again.reply_to(1);
    EXPECT_TRUE(listed.contains("resolve")) << listed.dump() << again.error_output();
    again.close_input();
    again.rest();
    EXPECT_EQ(again.wait_exit(), 0) << "needs more than the " << named << " bytes named: " << again.error_output();
  }
  // An export onto a full disk (a file fills it) is refused with the system's ENOSPC too.
  TempDir target("halvesta-full-target"), filled("halvesta-stage");
  write_file(filled / "filler", std::string(8 << 10, 'x'));
  HarnessProcess h(home.path(), {}, on_small_disk(target.path(), filled.path(), 8));
  h.send(R"({"dialog":[")" + (target / "sheet.html").string() + R"("]})");
  h.send(R"({"id":1,"cmd":"export_project","args":{"projectId":"demo-first-walk","format":"html","includePaths":true}})");
  const json::Value reply = h.reply_to(1);
  ASSERT_TRUE(reply.contains("reject")) << reply.dump();
  EXPECT_NE(reply["reject"]["message"].get<std::string>().find("No space left on device (os error 28)"), std::string::npos)
      << reply.dump();
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(Headless, TwoStartsAtOnceOnAnEmptyFolderBothOpenTheFinishedStore) {
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    TempDir folder{"halvesta-two-starts"};
    const std::filesystem::path root = folder.path() / std::string(platform::kApplicationIdentifier) / "Corvalen";
    HarnessProcess first(folder.path()), second(folder.path());
    for (HarnessProcess* h : {&first, &second}) h->send(R"({"id":1,"cmd":"list_projects"})");
    for (HarnessProcess* h : {&first, &second}) {
      const json::Value reply = h->reply_to(1);
      ASSERT_TRUE(reply.contains("resolve")) << reply << h->error_output();
      ASSERT_EQ(reply["resolve"].size(), 1u);
      EXPECT_EQ(reply["resolve"][0]["id"], "demo-first-walk");
    }
    for (HarnessProcess* h : {&first, &second}) {
      h->close_input();
      EXPECT_EQ(h->wait_exit(), 0) << h->error_output();
    }
    const store::DatabaseFiles files = store::database_files(database_in(root));
    EXPECT_TRUE(files.backups.empty());  // no backup of a store another start was still building
    store::Store s = store::Store::open_pool(database_in(root));
    store::Lease db = s.lease();
    store::Statement check = db.prepare("PRAGMA integrity_check");
    check.require_row();
    EXPECT_EQ(check.text_at(0), "ok");
    store::Statement ledger = db.prepare("SELECT COUNT(*), MAX(version) FROM schema_migrations WHERE success = true");
    ledger.require_row();
    EXPECT_EQ(ledger.int64_at(0), static_cast<std::int64_t>(store::migrations().size()));
    EXPECT_EQ(ledger.int64_at(1), store::migrations().back().version);
    store::Statement photos = db.prepare("SELECT COUNT(*) FROM photos WHERE project_id = 'demo-first-walk'");
    photos.require_row();
    EXPECT_GT(photos.int64_at(0), 8);  // one start imported the demo, whole
  }
}

TEST_F(Headless, APathHoldingANulIsRefusedNeverCutShort) {
  seed();
  const std::filesystem::path photo = home.path() / "a.jpg";
  write_file(photo, "not read");
  const std::string with_nul = photo.string() + std::string(1, '\0') + ".jpg";
  HarnessProcess h(home.path());
  struct Case {
    const char* cmd;
    const char* args;
    const char* code;
  };
  const Case cases[] = {
      {"choose_import", R"({"projectId":"p","folder":false})", "INVALID_PATH"},
      {"export_project", R"({"projectId":"p","format":"csv"})", "INVALID_PATH"},
      {"import_editor_results", R"({"projectId":"p"})", "VALIDATION_ERROR"},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    h.send(json::Value({{"dialog", {with_nul}}}).dump());
    h.send(std::string(R"({"id":)") + std::to_string(id) + R"(,"cmd":")" + c.cmd + R"(","args":)" + c.args + "}");
    std::vector<std::string> others;
    const json::Value reply = h.reply_to(id++, &others);
    EXPECT_EQ(reply["reject"]["code"], c.code) << reply.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "a.jpg.csv"));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Ids of projects, boards and publications become parts of file names (an export's name, cache
// keys): one that could name another place is refused before anything is read or made.
TEST_F(Headless, IdsThatCouldNameAnotherPlaceAreRefusedNamingTheirArgument) {
  seed();
  HarnessProcess h(home.path());
  const std::string bad[] = {"../..", "/", ".", "..", "a/b", "a\\b", std::string("p\0x", 3), "p\n"};
  struct Call {
    std::string cmd, argument;
    std::function<json::Value(const std::string&)> args;
  };
  int serial = 0;
  const auto gui = [&serial](const std::string& id, const json::Value& command) {
    ++serial;
    return json::Value{{"request",
                        {{"commandId", "c-" + std::to_string(serial)}, {"projectId", id},
                         {"expectedProjectRevision", 0}, {"causationId", nullptr},
                         {"idempotencyKey", "k-" + std::to_string(serial)}, {"command", command}}}};
  };
  const Call calls[] = {
      {"execute_gui_command", "projectId",
       [&](const std::string& id) { return gui(id, {{"type", "CreateProject"}, {"title", "街头"}, {"brief", ""}}); }},
      {"get_project", "projectId", [](const std::string& id) { return json::Value{{"projectId", id}}; }},
      {"export_project", "projectId", [](const std::string& id) { return json::Value{{"projectId", id}, {"format", "csv"}}; }},
      {"canvas_get_nodes", "boardId", [](const std::string& id) { return json::Value{{"boardId", id}}; }},
      {"pub_layout", "publicationId",
       [](const std::string& id) { return json::Value{{"projectId", "p"}, {"publicationId", id}}; }},
  };
  std::int64_t n = 1;
  for (const Call& call : calls) {
    for (const std::string& id : bad) {
      SCOPED_TRACE(call.cmd + " " + json::Value(id).dump());
      h.send(json::Value{{"id", n}, {"cmd", call.cmd}, {"args", call.args(id)}}.dump());
      const json::Value reply = h.reply_to(n++);
      // A formal command answers its refusal in its envelope; the others reject the call.
      const bool enveloped = reply.contains("resolve") && reply["resolve"].is_object() && reply["resolve"].contains("error");
      ASSERT_TRUE(reply.contains("reject") || enveloped) << reply.dump();
      const json::Value& error = enveloped ? reply["resolve"]["error"] : reply["reject"];
      EXPECT_EQ(error["code"], "VALIDATION_ERROR") << reply.dump();
      EXPECT_TRUE(error["message"].get<std::string>().starts_with(call.argument + " ")) << reply.dump();
    }
  }
  // Ids of the usual forms pass.
  h.send(json::Value{{"id", n}, {"cmd", "execute_gui_command"},
                     {"args", gui("街头-2024.v1_a", {{"type", "CreateProject"}, {"title", "街头"}, {"brief", ""}})}}.dump());
  EXPECT_TRUE(h.reply_to(n++)["resolve"]["ok"] == true);
  h.send(json::Value{{"id", n}, {"cmd", "list_projects"}}.dump());
  std::vector<std::string> ids;
  const json::Value listed = h.reply_to(n++);
  for (const json::Value& p : listed["resolve"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids.size(), 3u) << listed.dump();  // the demo, "p" and the new one; no refused id made a project
  EXPECT_NE(std::find(ids.begin(), ids.end(), "街头-2024.v1_a"), ids.end());
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(Headless, ManyDistinctTagsGetTheSameRefusal) {
  seed();
  json::Value tags = json::Value::array();
  for (int i = 0; i < 100'000; ++i) tags.push_back("t" + std::to_string(i));
  HarnessProcess h(home.path());
  h.send(json::Value({{"id", 1}, {"cmd", "set_project_tags"}, {"args", {{"projectId", "p"}, {"tags", tags}}}}).dump());
  EXPECT_EQ(json::canonical(h.reply_to(1)),
            R"({"id":1,"reject":{"code":"VALIDATION_ERROR","message":"每个项目最多 12 个标签","retriable":false}})");
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Each start sweeps the cache as the application's does: a derived file no photo uses goes once
// the cache is over its budget, with one line on standard error.
TEST_F(Headless, StartUpSweepsOrphanedCacheFilesOverTheBudget) {
  namespace fs = std::filesystem;
  const auto start = [this] {
    HarnessProcess h(home.path());
    h.send(R"({"id":1,"cmd":"list_projects"})");
    EXPECT_TRUE(h.reply_to(1).contains("resolve"));
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return h.error_output();
  };
  const auto sweep_lines = [](const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("缓存配额清理")) out.push_back(l);
    return out;
  };
  // The first start seeds the demo project, whose derived files are in use.
  EXPECT_EQ(sweep_lines(start()), std::vector<std::string>{});
  std::vector<fs::path> in_use;
  for (const auto& entry : fs::directory_iterator(data_root() / "cache"))
    if (entry.is_regular_file()) in_use.push_back(entry.path());
  ASSERT_FALSE(in_use.empty());

  const fs::path orphan = data_root() / "cache" / (std::string(64, 'a') + "-320.jpg");
  std::ofstream(orphan) << std::string(777, 'x');
  // Within the default budget the orphan stays.
  EXPECT_EQ(sweep_lines(start()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(orphan));

  const std::string err = [&] {
    const ScopedEnv no_room{{"CORVALEN_CACHE_LIMIT_BYTES", "0"}};
    return start();
  }();
  EXPECT_EQ(sweep_lines(err), std::vector<std::string>{"缓存配额清理：回收 777 字节孤儿缓存"}) << err;
  EXPECT_FALSE(fs::exists(orphan));
  for (const auto& file : in_use) EXPECT_TRUE(fs::exists(file)) << file;
}

// The host and port of a printed address "http://HOST:PORT/TOKEN/".
struct ServedAt {
  std::string host;
  int port = 0;
};
ServedAt served_at(const std::string& url) {
  const std::size_t colon = url.find(':', 7), slash = url.find('/', 7);
  if (!url.starts_with("http://") || colon == std::string::npos || slash == std::string::npos || colon > slash) return {};
  return {url.substr(7, colon - 7), std::stoi(url.substr(colon + 1, slash - colon - 1))};
}

// --serve: the same table over HTTP on the loopback interface, behind the token.
class HeadlessServe : public Headless {
 protected:
  void SetUp() override {
    seed();
    std::ofstream(data_root() / "cache" / "thumb.jpg") << "jpeg bytes";
    process = std::make_unique<HarnessProcess>(home.path(), std::vector<std::string>{"--serve", "0"});
    const std::optional<std::string> line = process->line();
    ASSERT_TRUE(line) << process->error_output();
    const std::string url = json::parse(*line)["serving"].get<std::string>();
    const ServedAt served = served_at(url);
    ASSERT_TRUE(served.host.starts_with("127.")) << url;
    ASSERT_NE(served.host, "127.0.0.1") << url;
    host = served.host;
    port = served.port;
    base = url.substr(url.find('/', 7));  // "/<token>/"
    ASSERT_EQ(base.size(), 66u) << base;
  }
  // The host and port served, as a Host header names them.
  std::string at() const { return host + ":" + std::to_string(port); }
  json::Value post(const std::string& path, const std::string& body, int expect_status = 200) {
    httplib::Client c(host, port);
    auto res = c.Post(path.c_str(), body, "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    EXPECT_EQ(res->status, expect_status) << path << " " << res->body;
    return json::parse(res->body);
  }
  // A normal request (list_projects) on a new connection, its client waiting up to a minute for
  // the answer: whether it was answered 200.
  bool answered() {
    httplib::Client client(host, port);
    client.set_connection_timeout(60, 0);
    client.set_read_timeout(60, 0);
    const httplib::Result res = client.Post((base + "invoke").c_str(), R"({"cmd":"list_projects"})", "application/json");
    return res && res->status == 200;
  }
  std::unique_ptr<HarnessProcess> process;
  std::string host;
  int port = 0;
  std::string base;
};

// The same with an idle time-out far longer than any of its tests waits: connections the tests hold
// stay open throughout, and a request that could only be answered once one of them timed out is
// never answered within the minute its client waits.
class HeadlessServeHeld : public HeadlessServe {
 protected:
  void SetUp() override {
    const ScopedEnv idle{{"HALVESTA_TEST_IDLE_SECONDS", "3600"}};
    HeadlessServe::SetUp();
  }
};

// How long a test waits for what must come: long past any answer, so only one that never comes
// fails it.
constexpr std::chrono::seconds kPatience{60};

TEST_F(HeadlessServe, ServesTheCommandTableBehindTheToken) {
  const json::Value projects = post(base + "invoke", R"({"cmd":"list_projects"})");
  std::vector<std::string> listed;
  for (const json::Value& p : projects["resolve"]) listed.push_back(p["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"demo-first-walk", "p"}));  // the demo was seeded at start
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"get_project","args":{}})"),
            json::parse(R"({"reject":"command get_project missing required key projectId"})"));
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"set_project_tags","args":{"projectId":"p","tags":[" a "]}})"),
            json::parse(R"({"resolve":{"ok":true,"tags":["a"]}})"));
  EXPECT_EQ(post(base + "dialog", R"({"dialog":null})"), json::Value::object());
  EXPECT_TRUE(post(base + "dialog", R"({"dialog":3})", 400).contains("reject"));
  EXPECT_TRUE(post(base + "invoke", "[", 400).contains("reject"));
  // Without the token nothing is answered.
  const std::string wrong = "/" + std::string(64, '0') + "/";
  for (const std::string& path : {wrong + "invoke", std::string("/invoke"), base.substr(0, 64) + "/invoke"})
    EXPECT_TRUE(post(path, R"({"cmd":"list_projects"})", 404).contains("reject")) << path;

  httplib::Client c(host, port);
  auto page = c.Get(base.c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  // No cookie: a browser sends one for a host to every port of it, so whatever else listens
  // there would receive it. The page names its own files relative to its guarded address.
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_NE(page->body.find("src=\"./assets/"), std::string::npos) << page->body;
  EXPECT_EQ(c.Get(base + "index.html")->status, 200);
  const httplib::Headers cookie = {{"Cookie", "halvesta_token=" + base.substr(1, 64)}};
  for (const char* path : {"/index.html", "/", "/halvesta-mark.png"}) EXPECT_EQ(c.Get(path, cookie)->status, 404) << path;
  // Every answer, refusals included, is kept by no cache, read as no other type, and names no
  // page it was reached from.
  for (const httplib::Result& res : {c.Get(base.c_str()), c.Get(base + "file?path=/etc/hostname"), c.Get("/invoke"),
                                     c.Post(base + "invoke", R"({"cmd":"list_projects"})", "application/json")}) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << res->status;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << res->status;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << res->status;
  }
  // Files of the cache folder, and nothing outside it.
  const auto file = [&](const std::filesystem::path& path) {
    return c.Get(base + "file", httplib::Params{{"path", path.string()}}, httplib::Headers{});
  };
  auto thumb = file(data_root() / "cache" / "thumb.jpg");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->body, "jpeg bytes");
  EXPECT_EQ(file(data_root() / "projects.sqlite")->status, 404);
  EXPECT_EQ(file(data_root() / "cache" / ".." / "projects.sqlite")->status, 404);
  // The event stream opens.
  std::string stream;
  c.set_read_timeout(5, 0);
  c.Get((base + "events").c_str(), [&](const char* data, std::size_t size) {
    stream.append(data, size);
    return false;  // one chunk is enough
  });
  EXPECT_EQ(stream, ": connected\n\n");

  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

// A raw loopback connection, for requests a client library would not send. Every read is bounded.
class RawConnection {
 public:
  RawConnection(const std::string& host, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = fd_ >= 0 && ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // What arrives until `needle` has been read, the peer closes, or `wait` passes.
  std::string read_until(std::string_view needle, std::chrono::milliseconds wait, bool* closed = nullptr) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string got;
    while (got.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A whole view's history is streamed as it is sent: the answer comes in chunks, and reads as the
// view the JSON lines give, the compact one with a length.
TEST_F(HeadlessServe, SendsAWholeViewInChunks) {
  httplib::Client c(host, port);
  const auto whole = c.Post((base + "invoke").c_str(), R"({"cmd":"get_project","args":{"projectId":"p"}})",
                            "application/json");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
  const json::Value view = json::parse(whole->body)["resolve"];
  EXPECT_EQ(view["id"], "p");
  ASSERT_TRUE(view["events"].is_array());
  const auto compact = c.Post((base + "invoke").c_str(),
                              R"({"cmd":"get_project","args":{"projectId":"p","compact":true}})", "application/json");
  ASSERT_TRUE(compact);
  EXPECT_FALSE(compact->has_header("Transfer-Encoding"));
  EXPECT_EQ(json::parse(compact->body)["resolve"]["photos"], view["photos"]);
  // The connection carries the next request after a chunked answer.
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"get_project","args":{}})"),
            json::parse(R"({"reject":"command get_project missing required key projectId"})"));
}

TEST_F(HeadlessServe, AnswersOnlyItsOwnHostAndOriginAndRefusesLargeBodiesUnread) {
  const std::string self = at();
  const std::string named = "localhost:" + std::to_string(port);
  // Names that reach this server too, but are not the host its connection reached: the machine's
  // usual loopback address and another of the loopback network, whose origins others may have
  // reached before this start.
  const std::string usual = "127.0.0.1:" + std::to_string(port);
  const std::string other = (host == "127.0.0.2" ? "127.0.0.3:" : "127.0.0.2:") + std::to_string(port);
  const std::string tags = R"({"cmd":"set_project_tags","args":{"projectId":"p","tags":["from-elsewhere"]}})";
  struct Case {
    const char* name;
    bool post;
    std::string host, origin;
    int status;
  };
  const Case cases[] = {
      {"page by address", false, self, "", 200},
      {"page by name", false, named, "", 403},
      {"page at the usual loopback address", false, usual, "", 403},
      {"page at another loopback address", false, other, "", 403},
      {"rebound name", false, "evil.example:" + std::to_string(port), "", 403},
      {"no port", false, host, "", 403},
      {"other port", false, host + ":" + std::to_string(port + 1), "", 403},
      {"command from the page", true, self, "http://" + self, 200},
      {"command from the page by name", true, named, "http://" + named, 403},
      {"command at the usual loopback address", true, usual, "http://" + usual, 403},
      {"command without an origin", true, self, "", 200},
      {"command from another site", true, self, "http://evil.example", 403},
      {"command from another local port", true, self, "http://" + host + ":" + std::to_string(port + 1), 403},
      {"command from another loopback address", true, self, "http://" + other, 403},
      {"command from an opaque origin", true, self, "null", 403},
      {"command through a rebound name", true, "evil.example:" + std::to_string(port), "http://evil.example", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client(host, port);
    httplib::Headers headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    const httplib::Result res = c.post ? client.Post((base + "invoke").c_str(), headers,
                                                     c.status == 200 ? R"({"cmd":"list_projects"})" : tags,
                                                     "application/json")
                                       : client.Get(base.c_str(), headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // Every Origin of a request is checked, not only the first.
  for (const std::string& second : {std::string("http://evil.example"), "http://" + self}) {
    RawConnection raw(host, port);
    ASSERT_TRUE(raw.send("POST " + base + "invoke HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://" + self +
                         "\r\nOrigin: " + second + "\r\nContent-Length: " + std::to_string(tags.size()) + "\r\n\r\n" + tags));
    EXPECT_TRUE(raw.read_until("}", kPatience).starts_with(second == "http://evil.example" ? "HTTP/1.1 403 " : "HTTP/1.1 200 ")) << second;
  }
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"set_project_tags","args":{"projectId":"p","tags":[]}})")["resolve"]["ok"], true);
  // No refused command ran.
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"get_project","args":{"projectId":"p","compact":true}})")["resolve"]["tags"],
            json::Value::array());

  // A body over the limit is refused from its length alone, well before the read time-out, and
  // its connection closed, so the bytes sent after the headers are never read as a request.
  RawConnection raw(host, port);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send("POST " + base + "invoke HTTP/1.1\r\nHost: " + self +
                       "\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n"));
  bool closed = false;
  const std::string answer = raw.read_until("never sent", kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"reject\":\"body too large\"}")) << answer;

  // A file address holding a NUL names no other file.
  httplib::Client client(host, port);
  const std::string thumb = (data_root() / "cache" / "thumb.jpg").string();
  for (const std::string& path : {thumb + std::string(1, '\0') + ".jpg", thumb + std::string(1, '\0')}) {
    const httplib::Result file = client.Get(base + "file", httplib::Params{{"path", path}}, httplib::Headers{});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 404);
  }
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

// The threads of a process.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The harness's resident memory in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &size);
  return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) (out += kHex[b >> 4]) += kHex[b & 15];
  return out;
}

std::string bytes_of(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hmac_sha256_hex(const std::string& key, const std::string& data) { return hex_of(hmac_sha256(key, data)); }

// What a start hands its page at its guarded address: the page key, and its worker's address.
json::Value session_of(const std::string& at, const std::string& token) {
  httplib::Client c("http://" + at);
  const httplib::Result res = c.Get("/" + token + "/session");
  if (!res || res->status != 200) return json::Value::object();
  return json::parse(res->body);
}

std::string page_key(const std::string& at, const std::string& token) {
  const json::Value session = session_of(at, token);
  return session.contains("key") ? session["key"].get<std::string>() : std::string();
}

std::string origin_of(const std::string& at) { return "http://" + at; }

// What a page at `origin` holding `key` takes from an answer to its `challenge`, as the page
// checks it: the token of the core that answered, or nothing when the proof is not one that core
// made under the key for this origin.
std::optional<std::string> unmasked(const json::Value& answer, const std::string& key, const std::string& origin,
                                    const std::string& challenge) {
  const std::string bound = origin + " " + answer["start"].get<std::string>() + " " + challenge;
  if (answer["proof"] != hmac_sha256_hex(key, "alive " + bound + " " + answer["home"].get<std::string>()))
    return std::nullopt;
  std::string token = bytes_of(answer["token"].get<std::string>());
  const std::string mask = hmac_sha256(key, "token " + bound);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>(token[i] ^ mask[i]);
  return hex_of(token);
}

std::string new_challenge() {
  return hex_of(std::string(16, '\x5a')) + std::to_string(std::rand() % 10000000 + 10000000) + "00000000";
}

// What a page at `at` (host:port) holding `key` learns from the answer there to a new challenge:
// the token of the core there, or nothing when that core does not prove the key.
std::optional<std::string> token_at(const std::string& at, const std::string& key) {
  const std::string challenge = new_challenge();
  httplib::Client c("http://" + at);
  const httplib::Result res = c.Get("/alive?challenge=" + challenge);
  if (!res || res->status != 200) return std::nullopt;
  return unmasked(json::parse(res->body), key, origin_of(at), challenge);
}

TEST_F(HeadlessServe, AnswersARequestWithoutTheTokenFromItsHeadAlone) {
  const std::string self = at();
  const std::string token = base.substr(1, 64);
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, token);
  const std::size_t memory_before = resident_bytes(process->pid());
  // Each declares a 64 MiB body and sends none of it: the answer comes from the head, and the
  // connection is closed, so nothing after the head is ever read.
  const std::string paths[] = {"/invoke", "/" + std::string(64, '0') + "/invoke", "/" + token.substr(0, 63) + "/invoke",
                               "/" + upper + "/invoke", "/" + token + "x/invoke", "//" + token + "/invoke",
                               "/dialog", "/alive"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    RawConnection raw(host, port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("POST " + path + " HTTP/1.1\r\nHost: " + self +
                         "\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n"));
    bool closed = false;
    const std::string answer = raw.read_until("never sent", kPatience, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
    EXPECT_TRUE(closed);
    // What the client goes on to send is refused by the closed connection.
    const std::string chunk(1 << 20, 'x');
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) refused = !raw.send(chunk);
    EXPECT_TRUE(refused);
  }
  EXPECT_LT(resident_bytes(process->pid()), memory_before + (32u << 20));

  // The address open without the token proves to a page that holds the page key that this is its
  // core, and hands it the token masked for that page alone; neither is given away. Anything else
  // there is refused like any other address.
  httplib::Client c(host, port);
  const std::string key = page_key(at(), token);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(key, token);
  const std::string challenge = std::string(32, 'a') + "0123456789abcdef0123456789abcdef";
  const httplib::Result proved = c.Get("/alive?challenge=" + challenge);
  ASSERT_TRUE(proved);
  EXPECT_EQ(proved->status, 200);
  const json::Value answer = json::parse(proved->body);
  EXPECT_EQ(answer["start"].get<std::string>().size(), 32u);
  for (const std::string& secret : {token, key}) EXPECT_EQ(proved->body.find(secret), std::string::npos);
  EXPECT_EQ(unmasked(answer, key, origin_of(at()), challenge), token);
  // The answer names the printed address's origin (where a page that must start afresh goes), under the proof.
  EXPECT_EQ(answer["home"], origin_of(at()));
  EXPECT_EQ(token_at(at(), key), token);
  EXPECT_NE(token_at(at(), std::string(64, 'e')), token);
  // The proof and the mask are bound to the origin the request was sent to: an answer checked at
  // another origin (one passed on from another port, another loopback host or name) proves
  // nothing, nor one whose home was changed; another name of this server is not answered at all.
  for (const std::string& name : {"LocalHost:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)})
    EXPECT_EQ(c.Get("/alive?challenge=" + challenge, {{"Host", name}})->status, 403) << name;
  json::Value rehomed = answer;
  rehomed["home"] = "http://127.0.0.1:" + std::to_string(port);
  for (const auto& [seen, origin] : {std::pair{answer, "http://" + host + ":" + std::to_string(port + 1)},
                                     std::pair{answer, "http://localhost:" + std::to_string(port)},
                                     std::pair{answer, "http://127.0.0.1:" + std::to_string(port)},
                                     std::pair{answer, "https://" + at()}, std::pair{rehomed, origin_of(at())}})
    EXPECT_EQ(unmasked(seen, key, origin, challenge), std::nullopt) << origin;
  // The page is told its key and nothing else at its guarded address; without the token nothing of
  // the page is served, and no script of the origin (the page registers no service worker).
  const json::Value session = session_of(at(), token);
  EXPECT_EQ(session.size(), 1u);
  EXPECT_EQ(session["key"], key);
  EXPECT_EQ(c.Get("/alive?challenge=" + challenge)->get_header_value("Cache-Control"), "no-store");
  for (const std::string& other : {std::string("/shell-cache.js"), "/shell-cache.js?v=" + std::string(32, 'b'),
                                   std::string("/index.html"), std::string("/assets/"), std::string("/session")})
    EXPECT_EQ(c.Get(other, {{"Service-Worker", "script"}})->status, 404) << other;
  const std::string refused[] = {"/alive?challenge=" + challenge.substr(33), "/alive?challenge=" + std::string(129, 'a'),
        "/alive?challenge=" + std::string(64, 'A'), "/alive?challenge=" + std::string(63, 'a') + "g",
        "/alive?challenge=" + challenge + "&challenge=" + challenge, "/alive/?challenge=" + challenge,
        "/alive", base + "alive?challenge=" + challenge};
  for (const std::string& asked : refused) EXPECT_EQ(c.Get(asked)->status, 404) << asked;
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServeHeld, AFloodWithoutTheTokenKeepsNoRequestWithItWaitingAndLeavesNoThreads) {
  using namespace std::chrono;
  // 1,100 connections of the test's own, besides the harness's.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 2048u);
  const std::string self = at();
  // 40 requests with the token at once: how many were answered 200.
  const auto forty = [&] {
    std::vector<std::future<bool>> asked;
    for (int i = 0; i < 40; ++i) asked.push_back(std::async(std::launch::async, [&] { return answered(); }));
    std::size_t n = 0;
    for (auto& a : asked) n += a.get() ? 1 : 0;
    return n;
  };
  // The threads every such burst needs, and their count once it is over.
  forty();
  std::this_thread::sleep_for(seconds(4));
  const std::size_t threads_before = thread_count(process->pid());

  // Without the token: most send a head and then a byte of their body a second, the rest their
  // head a byte a second; each connects again once closed.
  const std::string body_head = "POST /invoke HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 1000000\r\n\r\n";
  const std::string slow_head = "POST /" + std::string(64, 'f') + "/invoke HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
  struct Flooder {
    std::unique_ptr<RawConnection> conn;
    std::size_t sent = 0;
    bool body = true;
  };
  std::vector<Flooder> flood(1100);
  const auto open = [&](Flooder& f) {
    f.conn = std::make_unique<RawConnection>(host, port);
    f.sent = 0;
    if (f.body) f.conn->send(body_head);
  };
  for (std::size_t i = 0; i < flood.size(); ++i) {
    flood[i].body = i % 4 != 0;
    open(flood[i]);
  }
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reopened{0};
  std::thread trickle([&] {
    while (!done) {
      for (Flooder& f : flood) {
        const bool sent = f.body ? f.conn->send("x") : f.conn->send(slow_head.substr(f.sent++ % slow_head.size(), 1));
        if (!sent) {
          open(f);
          ++reopened;
        }
      }
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // The flooders are answered and closed, never held: nothing of theirs times out here (the idle
  // time-out is an hour), yet they are closed over and over.
  const auto reopened_by = steady_clock::now() + seconds(200);
  while (reopened < 800 && steady_clock::now() < reopened_by) std::this_thread::sleep_for(milliseconds(100));
  EXPECT_GE(reopened.load(), 800u);
  // Every request with the token is answered while the flood goes on: one that waited for a
  // flooding connection to time out would not be. How fast they are is the benchmarks' part.
  std::size_t most_threads = thread_count(process->pid());
  EXPECT_EQ(forty(), 40u);
  most_threads = std::max(most_threads, thread_count(process->pid()));
  done = true;
  trickle.join();
  EXPECT_LT(most_threads, threads_before + 50);  // at most a worker for each request with the token
  flood.clear();
  // Back to the count from before once the workers have been idle for their time (bounded wait).
  const auto until = steady_clock::now() + seconds(120);
  while (thread_count(process->pid()) > threads_before && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(250));
  EXPECT_LE(thread_count(process->pid()), threads_before);
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServe, AnswersPipelinedRequestsOnOneConnectionInOrder) {
  const std::string self = at();
  const auto request = [&](const std::string& body, bool close) {
    return "POST " + base + "invoke HTTP/1.1\r\nHost: " + self + "\r\nContent-Type: application/json\r\n" +
           (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // Five requests sent at once, the last asking to close: five answers in order, then the close.
  std::string batch;
  for (int i = 0; i < 4; ++i) batch += request(R"({"cmd":"list_projects","args":{"archived":)" + std::string(i % 2 ? "true" : "false") + "}}", false);
  batch += request(R"({"cmd":"get_project","args":{}})", true);
  RawConnection raw(host, port);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send(batch));
  bool closed = false;
  const std::string answers = raw.read_until("never sent", kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK\r\n"), 5u) << answers;
  EXPECT_EQ(count_of(answers, "Connection: keep-alive\r\n"), 4u);
  EXPECT_EQ(count_of(answers, "Connection: close\r\n"), 1u);
  const std::size_t demo = answers.find("demo-first-walk"), old = answers.find("\"old\"");
  ASSERT_NE(demo, std::string::npos);
  ASSERT_NE(old, std::string::npos);
  EXPECT_LT(demo, old);  // the first answer is the first request's
  EXPECT_TRUE(answers.ends_with(R"({"reject":"command get_project missing required key projectId"})")) << answers;

  // A request whose head and body come in pieces is read whole; the connection then stays open
  // for the next one.
  RawConnection slow(host, port);
  const std::string one = request(R"({"cmd":"list_projects"})", false);
  for (const std::string& piece : {one.substr(0, 10), one.substr(10, 40), one.substr(50, one.size() - 55)}) {
    ASSERT_TRUE(slow.send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(slow.read_until("\r\n\r\n", std::chrono::milliseconds(300)), "");  // not whole yet
  ASSERT_TRUE(slow.send(one.substr(one.size() - 5)));
  EXPECT_NE(slow.read_until("demo-first-walk", kPatience).find("demo-first-walk"), std::string::npos);
  ASSERT_TRUE(slow.send(request(R"({"cmd":"list_projects"})", true)));
  closed = false;
  EXPECT_EQ(count_of(slow.read_until("never sent", kPatience, &closed), "HTTP/1.1 200 OK"), 1u);
  EXPECT_TRUE(closed);

  // A client that asks before sending its body is told to go on.
  RawConnection asking(host, port);
  const std::string body = R"({"cmd":"list_projects"})";
  ASSERT_TRUE(asking.send("POST " + base + "invoke HTTP/1.1\r\nHost: " + self + "\r\nExpect: 100-continue\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(asking.read_until("\r\n\r\n", kPatience), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(asking.send(body));
  EXPECT_NE(asking.read_until("demo-first-walk", kPatience).find("HTTP/1.1 200 OK"), std::string::npos);

  // An unreadable head is answered 400 and closed.
  RawConnection bad(host, port);
  ASSERT_TRUE(bad.send("POST  " + base + "invoke HTTP/1.1\r\nHost: " + self + "\r\n\r\n"));
  closed = false;
  EXPECT_TRUE(bad.read_until("never sent", kPatience, &closed).starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(closed);
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

// The serve mode closes connections that stay silent, new ones and kept-alive ones alike (when
// and from what their silence counts: the connection loop's tests, on a clock they step).
TEST_F(HeadlessServe, ClosesAConnectionThatStaysSilent) {
  const std::string self = at();
  RawConnection fresh(host, port), kept(host, port);
  ASSERT_TRUE(fresh.connected() && kept.connected());
  ASSERT_TRUE(kept.send("GET " + base + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n"));
  EXPECT_TRUE(kept.read_until("</html>", kPatience).starts_with("HTTP/1.1 200 "));
  bool closed = false;
  EXPECT_EQ(fresh.read_until("never sent", kPatience, &closed), "");
  EXPECT_TRUE(closed);
  closed = false;
  EXPECT_EQ(kept.read_until("never sent", kPatience, &closed), "");
  EXPECT_TRUE(closed);
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServeHeld, AnswersWhileIdleConnectionsAndEventStreamsStayOpen) {
  // Its sign-out at the end deletes the application's keyring item, which keyring tests hold one
  // at a time.
  KeyringItem keyring_item;
  if (KeyringItem::available()) {
    ASSERT_TRUE(keyring_item.take());
  }
  const std::string self = at();
  // Answered once, so the threads that every request needs are there before counting.
  post(base + "invoke", R"({"cmd":"list_projects"})");
  const std::size_t threads_before = thread_count(process->pid());
  std::vector<std::unique_ptr<RawConnection>> idle, streams;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(host, port));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<RawConnection>(host, port));
    ASSERT_TRUE(streams.back()->send("GET " + base + "events HTTP/1.1\r\nHost: " + self + "\r\n\r\n"));
    ASSERT_NE(streams.back()->read_until(": connected", kPatience).find(": connected"), std::string::npos);
  }
  // Requests one after another are each answered while every idle connection and stream is still
  // held: none waits for a held connection to be closed first (none is, within the test's hour).
  // How fast they are answered is the benchmarks' to tell.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(answered()) << i;
  const auto still_open = [](const RawConnection& c) {
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  for (const auto& c : idle) EXPECT_TRUE(still_open(*c));
  // Waiting connections and streams hold no thread of their own (a thread each would add 120).
  EXPECT_LT(thread_count(process->pid()), threads_before + 10);
  // Every stream carries what is published.
  post(base + "invoke", R"({"cmd":"cloud_login_logout"})");
  for (auto& s : streams) {
    const std::string event = R"(data: {"event":"cloud-login-updated","payload":null})";
    EXPECT_NE(s->read_until(event, kPatience).find(event), std::string::npos);
  }
  streams.clear();
  idle.clear();
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServeHeld, ShedsClientsThatTrickleTheirRequestHeads) {
  using namespace std::chrono;
  const std::string self = at();
  // 300 clients each send their head a byte every 2 s, and connect again once closed: more than the
  // 64 places of begun heads, so those that waited longest are closed for room as others begin.
  const std::string head = "GET " + base + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
  struct Slow {
    std::unique_ptr<RawConnection> conn;
    std::size_t sent = 0;
  };
  std::vector<Slow> slow(300);
  const auto reconnect = [&](Slow& s) {
    s.conn = std::make_unique<RawConnection>(host, port);
    s.sent = 0;
  };
  for (Slow& s : slow) {
    reconnect(s);
    ASSERT_TRUE(s.conn->connected());
  }
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reconnects{0};
  std::thread trickle([&] {
    while (!done) {
      for (Slow& s : slow) {
        if (!s.conn->send(head.substr(s.sent++ % head.size(), 1))) {
          reconnect(s);
          ++reconnects;
        }
      }
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // Requests with the token all the while, at least 20 and until slow heads have been closed: each
  // answered, none waiting for a slow head's time-out (an hour here), none taking a thread for one.
  std::size_t most_threads = 0, asked = 0;
  const auto until = steady_clock::now() + seconds(200);
  while (asked < 20 || (reconnects == 0 && steady_clock::now() < until)) {
    EXPECT_TRUE(answered()) << asked;
    ++asked;
    most_threads = std::max(most_threads, thread_count(process->pid()));
    std::this_thread::sleep_for(milliseconds(200));
  }
  done = true;
  trickle.join();
  EXPECT_LT(most_threads, 100u);
  EXPECT_GT(reconnects.load(), 0u);  // the slow heads past the places were closed
  slow.clear();
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServeHeld, ATokenClientIsNeverCutForStrangersThatCameFirst) {
  using namespace std::chrono;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  const std::string self = at();
  // 300 idle connections without the token, and 100 that trickle carriage returns (more than the
  // 64 places of begun heads), each connected again once closed.
  std::vector<std::unique_ptr<RawConnection>> idle, trickling;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(host, port));
  for (int i = 0; i < 100; ++i) trickling.push_back(std::make_unique<RawConnection>(host, port));
  std::atomic<bool> done{false};
  std::atomic<std::size_t> shed{0};
  std::thread strangers([&] {
    while (!done) {
      for (auto& t : trickling)
        if (!t->send("\r")) {
          t = std::make_unique<RawConnection>(host, port);
          ++shed;
        }
      for (auto& i : idle) {
        pollfd p{i->fd(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0) i = std::make_unique<RawConnection>(host, port);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  // 52 clients with the token, each sending its head 20 ms after connecting: every one answered.
  std::size_t served = 0;
  for (int i = 0; i < 52; ++i) {
    RawConnection client(host, port);
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(client.send("GET " + base + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n"));
    if (client.read_until("</html>", kPatience).starts_with("HTTP/1.1 200 ")) ++served;
  }
  // The begun heads still have their 64 places and no more: some of the 100 are closed (the
  // strangers' thread sees it on its next sends).
  const auto until = steady_clock::now() + seconds(120);
  while (shed == 0 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  done = true;
  strangers.join();
  EXPECT_EQ(served, 52u);
  EXPECT_GT(shed.load(), 0u);
  idle.clear();
  trickling.clear();
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServe, ServesAFileGrownInPlaceFromItsDescriptorWithBoundedMemory) {
  // An allowed file grown in place (the same inode) to 700 MB, sparse so the test writes nothing.
  const std::filesystem::path grown = data_root() / "cache" / "thumb.jpg";
  httplib::Client c(host, port);
  c.set_read_timeout(60, 0);
  // The harness's memory is looked at every 8 MB read, while it sends the file.
  std::size_t most = 0;
  const auto fetch = [&] {
    std::uint64_t size = 0;
    const httplib::Result res = c.Get(base + "file", httplib::Params{{"path", grown.string()}}, httplib::Headers{},
                                      [&](const char*, std::size_t n) {
                                        if ((size + n) >> 23 != size >> 23) most = std::max(most, resident_bytes(process->pid()));
                                        size += n;
                                        return true;
                                      });
    EXPECT_TRUE(res && res->status == 200);
    return size;
  };
  EXPECT_EQ(fetch(), 10u);  // "jpeg bytes"
  const std::size_t before = resident_bytes(process->pid());
  most = before;
  ASSERT_EQ(::truncate(grown.c_str(), 700ll << 20), 0) << std::strerror(errno);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(), 700ull << 20);
  // A peer that goes away in the middle of it leaves the harness serving.
  {
    RawConnection gone(host, port);
    ASSERT_TRUE(gone.send("GET " + base + "file?path=" + httplib::detail::encode_query_param(grown.string()) + " HTTP/1.1\r\nHost: " + host + ":" +
                          std::to_string(port) + "\r\n\r\n"));
    EXPECT_TRUE(gone.read_until("\r\n\r\n", kPatience).starts_with("HTTP/1.1 200 "));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"list_projects"})")["resolve"][0]["id"], "demo-first-walk");
  EXPECT_LT(most, before + (64u << 20)) << "from " << before;
  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

TEST_F(HeadlessServe, ListsFoldersForThePagesChooserAndTakesItsAnswerForTheOpenDialogOnly) {
  using namespace std::chrono;
  namespace fs = std::filesystem;
  const fs::path shoot = home.path() / "shoot";
  fs::create_directories(shoot / "day-1");
  for (const char* name : {"b.JPG", "a.jpg", "notes.txt", ".hidden.jpg"}) std::ofstream(shoot / name) << "xy";
  const std::string folder = json::write(json::Value(shoot.string()));
  const auto names = [](const json::Value& reply) {
    std::vector<std::string> out;
    for (const json::Value& e : reply["resolve"]["entries"]) out.push_back(e["kind"].get<std::string>() + ":" + e["name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(post(base + "folder", R"({"path":)" + folder + R"(,"extensions":["jpg"]})")),
            (std::vector<std::string>{"folder:day-1", "file:a.jpg", "file:b.JPG"}));
  EXPECT_EQ(names(post(base + "folder", R"({"path":)" + folder + R"(,"hidden":true,"offset":0})")),
            (std::vector<std::string>{"folder:day-1", "file:.hidden.jpg", "file:a.jpg", "file:b.JPG", "file:notes.txt"}));
  const json::Value up = post(base + "folder", R"({"path":")" + (shoot / "day-1" / "..").string() + R"("})");
  EXPECT_EQ(up["resolve"]["path"], fs::canonical(shoot).string());
  EXPECT_EQ(up["resolve"]["entries"][1]["size"], 2);
  EXPECT_EQ(post(base + "folder", R"({"path":")" + (shoot / "a.jpg").string() + R"("})")["reject"],
            json::parse(R"({"code":"FOLDER_UNREADABLE","message":"这个位置不是文件夹。","retriable":false})"));
  EXPECT_EQ(post(base + "folder", R"({"path":")" + shoot.string() + R"(\u0000/.."})")["reject"]["code"], "INVALID_PATH");
  for (const char* bad : {R"({"path":3})", R"({"depth":1})", "[]"}) EXPECT_TRUE(post(base + "folder", bad, 400).contains("reject")) << bad;
  // Behind the token and the Origin rule, as every request.
  httplib::Client c(host, port);
  EXPECT_EQ(c.Post("/folder", "{}", "application/json")->status, 404);
  EXPECT_EQ(c.Post((base + "folder").c_str(), {{"Origin", "http://" + host + ":1"}}, "{}", "application/json")->status, 403);

  // The page sees each dialog open on the event stream, and answers that one by its number.
  RawConnection events(host, port);
  ASSERT_TRUE(events.send("GET " + base + "events HTTP/1.1\r\nHost: " + at() + "\r\n\r\n"));
  ASSERT_NE(events.read_until(": connected", kPatience).find(": connected"), std::string::npos);
  const auto export_csv = [&] {
    return std::async(std::launch::async, [&] {
      return post(base + "invoke", R"({"cmd":"export_project","args":{"projectId":"p","format":"csv"}})");
    });
  };
  const auto opened_number = [&] {
    const std::string got = events.read_until("}}\n", kPatience);
    const std::size_t at = got.find("data: {\"dialogOpened\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << got;
      return std::uint64_t(0);
    }
    const json::Value line = json::parse(got.substr(at + 6, got.find('\n', at) - at - 6));
    EXPECT_EQ(line["dialogOpened"]["kind"], "save");
    EXPECT_EQ(line["dialogOpened"]["multiple"], false);
    EXPECT_EQ(line["dialogOpened"]["defaultName"], "corvalen-p.csv");
    return line["dialogOpened"]["id"].get<std::uint64_t>();
  };
  const auto answer = [&](std::uint64_t number, const std::string& path, int status) {
    return post(base + "dialog", R"({"dialog":[)" + json::write(json::Value(path)) + R"(],"id":)" + std::to_string(number) + "}",
                status);
  };
  const auto waiting = [&] { return json::parse(c.Get((base + "dialogs").c_str())->body)["resolve"]; };
  EXPECT_EQ(waiting(), json::Value::array());
  auto saved = export_csv();
  const std::uint64_t first = opened_number();
  // A page that connects now finds the dialog waiting.
  const json::Value open = waiting();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["id"], first);
  EXPECT_EQ(open[0]["title"], "导出编辑快照（选择新的文件名）");
  EXPECT_TRUE(answer(first + 1, (shoot / "other.csv").string(), 409).contains("reject"));
  EXPECT_TRUE(post(base + "dialog", R"({"dialog":null,"id":"1"})", 400).contains("reject"));
  answer(first, (shoot / "day-1" / ".." / "list.csv").string(), 200);
  ASSERT_EQ(saved.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(saved.get()["resolve"]["path"], fs::canonical(shoot).string() + "/list.csv");
  EXPECT_TRUE(fs::exists(shoot / "list.csv"));
  const std::string closed = "data: {\"dialogClosed\":{\"id\":" + std::to_string(first) + "}}";
  EXPECT_NE(events.read_until(closed, kPatience).find(closed), std::string::npos);
  EXPECT_TRUE(answer(first, (shoot / "late.csv").string(), 409).contains("reject"));  // answered already
  EXPECT_EQ(waiting(), json::Value::array());

  // A path the command refuses is refused as a native answer would be.
  auto refused = export_csv();
  answer(opened_number(), shoot.string() + std::string("/x.csv\0/../list.csv", 19), 200);
  ASSERT_EQ(refused.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(refused.get()["reject"]["code"], "INVALID_PATH");
  EXPECT_FALSE(fs::exists(shoot / "x.csv"));

  process->close_input();
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

// --keep-address FILE: the port and the page key of one start kept for the next, in a file only
// the user can read, so a page left open finds the core again; every start has a token of its own.
class HeadlessKeptAddress : public Headless {
 protected:
  struct Started {
    std::unique_ptr<HarnessProcess> process;
    std::string host;
    int port = 0;
    std::string token;
    bool moved = false;
    std::string at() const { return host + ":" + std::to_string(port); }
    std::string at(const std::string& other_host) const { return other_host + ":" + std::to_string(port); }
  };
  std::filesystem::path folder() const { return home.path() / "state" / "halvesta"; }
  std::filesystem::path file() const { return folder() / "serve-address"; }
  Started start(int port = 0) {
    Started s;
    s.process = std::make_unique<HarnessProcess>(
        home.path(), std::vector<std::string>{"--serve", std::to_string(port), "--keep-address", file().string()});
    const std::optional<std::string> line = s.process->line();
    if (!line) {
      ADD_FAILURE() << s.process->error_output();
      return s;
    }
    const json::Value serving = json::parse(*line);
    const std::string url = serving["serving"].get<std::string>();
    const ServedAt served = served_at(url);
    s.host = served.host;
    s.port = served.port;
    s.token = url.substr(url.find('/', 7) + 1, 64);
    s.moved = serving.contains("moved") && serving["moved"] == true;
    return s;
  }
  void stop(Started& s) {
    s.process->close_input();
    EXPECT_EQ(s.process->wait_exit(), 0) << s.process->error_output();
  }
  json::Value kept() const { return json::parse(read_file(file())); }
  // What the file keeps after a start under `key` at `port` that served `hosts`.
  static json::Value kept_as(int port, const std::string& key, const std::vector<std::string>& hosts) {
    json::Value out = json::Value::object();
    out["port"] = port;
    out["key"] = key;
    out["hosts"] = hosts;
    return out;
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Another program's loopback server that passes the page's challenges on to where a core serves now.
class Relay {
 public:
  // Listens on `host`:`port`, as the core itself takes its port.
  Relay(const std::string& host, int port) {
    server_.Get("/alive", [this](const httplib::Request& req, httplib::Response& res) {
      std::string target;
      {
        std::lock_guard lock(mu_);
        target = target_;
      }
      httplib::Client onward("http://" + target);
      if (const httplib::Result answer = onward.Get("/alive?challenge=" + req.get_param_value("challenge")))
        res.set_content(answer->body, "application/json");
    });
    server_.set_socket_options([](int fd) {
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = server_.bind_to_port(host, port);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Relay() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  void pass_to(const std::string& at) {
    std::lock_guard lock(mu_);
    target_ = at;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::string target_;
  bool bound_ = false;
  std::thread thread_;
};

TEST_F(HeadlessKeptAddress, ServesTheNextStartAtTheSamePortBehindANewTokenThatOnlyThePageKeyFinds) {
  Started first = start();
  EXPECT_FALSE(first.moved);  // nothing was kept before
  EXPECT_EQ(mode(folder()), 0700u);
  EXPECT_EQ(mode(file()), 0600u);
  const std::string key = page_key(first.at(), first.token);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(kept(), kept_as(first.port, key, {first.host}));
  // The secrets are on no command line (what `ps` shows) and in no message.
  const std::string cmdline = read_file("/proc/" + std::to_string(first.process->pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(file().string()), std::string::npos);
  for (const std::string& secret : {first.token, key}) EXPECT_EQ(cmdline.find(secret), std::string::npos);
  stop(first);
  for (const std::string& secret : {first.token, key}) EXPECT_EQ(first.process->error_output().find(secret), std::string::npos);

  // The next start takes the same port and key with a token of its own, at a loopback host of its
  // own: the first token (which a page's address held, and which whatever listened there meanwhile
  // may have read) opens nothing, and its printed address is an origin nobody could have reached before.
  Started again = start();
  EXPECT_EQ(again.port, first.port);
  EXPECT_NE(again.host, first.host);
  EXPECT_NE(again.token, first.token);
  EXPECT_FALSE(again.moved);
  EXPECT_EQ(kept(), kept_as(again.port, key, {again.host, first.host}));
  EXPECT_EQ(kept().dump().find(again.token), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);  // no temporary file left
  // A page left open at the first start's host, holding the key, learns the new token there; it is
  // told the new start's own origin (where it goes if it must start afresh). Without the key
  // nothing does.
  EXPECT_EQ(token_at(again.at(), key), again.token);
  EXPECT_EQ(token_at(again.at(first.host), key), again.token);
  EXPECT_EQ(json::parse(httplib::Client("http://" + again.at(first.host)).Get("/alive?challenge=" + new_challenge())->body)["home"],
            origin_of(again.at()));
  EXPECT_EQ(token_at(again.at(), first.token), std::nullopt);
  EXPECT_EQ(page_key(again.at(), again.token), key);
  // The new token guards every request at every host served, the folder listing included. An
  // earlier start's host, which another user may have held meanwhile, answers the proof alone (a
  // page left open there goes to the start's own origin): no page, asset, command, key, copy,
  // stream or file of this start is that origin's.
  for (const std::string& at : {again.at(), again.at(first.host)}) {
    SCOPED_TRACE(at);
    const bool own = at == again.at();
    httplib::Client c("http://" + at);
    const std::string base = "/" + again.token + "/";
    const httplib::Result listed = c.Post(base + "invoke", R"({"cmd":"list_projects"})", "application/json");
    ASSERT_TRUE(listed);
    if (own) {
      EXPECT_EQ(json::parse(listed->body)["resolve"][0]["id"], "demo-first-walk");
    }
    EXPECT_EQ(listed->status, own ? 200 : 404);
    EXPECT_EQ(c.Post(base + "folder", "{}", "application/json")->status, own ? 200 : 404);
    for (const char* path : {"", "index.html", "session", "kept", "dialogs", "file?path=%2Fetc%2Fhostname"})
      EXPECT_EQ(c.Get(base + path)->status, own ? (std::string(path).starts_with("file") ? 404 : 200) : 404) << path;
    EXPECT_EQ(c.Post(base + "kept", R"({"entries":{}})", "application/json")->status, own ? 200 : 404);
    for (const std::string& other : {"/" + first.token + "/", "/" + std::string(64, 'a') + "/", std::string("/")})
      for (const char* path : {"invoke", "folder", "session"})
        EXPECT_EQ(c.Post(other + path, R"({"cmd":"list_projects"})", "application/json")->status, 404) << other << path;
  }
  // Neither the machine's usual loopback address nor any other is served at the port.
  EXPECT_FALSE(httplib::Client("127.0.0.1", again.port).Get("/alive?challenge=" + new_challenge()));
  stop(again);

  // An earlier start's host that another program holds now is not served: the next start keeps the
  // port and key at a host of its own, answers nothing for that origin, and keeps it no longer. The
  // holder passes the challenges of a page left open there on to the new start: the page learns no
  // token (the proof names the origin it was asked at).
  {
    Relay relay(again.host, again.port);
    ASSERT_TRUE(relay.bound());
    Started third = start();
    relay.pass_to(third.at());
    EXPECT_EQ(third.port, again.port);
    EXPECT_FALSE(third.moved);
    EXPECT_EQ(page_key(third.at(), third.token), key);
    EXPECT_EQ(kept(), kept_as(third.port, key, {third.host, first.host}));
    EXPECT_EQ(token_at(third.at(first.host), key), third.token);
    EXPECT_EQ(token_at(third.at(again.host), key), std::nullopt);
    // The relay does pass the new start's answers on: refused only by the page's check.
    const std::string challenge = new_challenge();
    const httplib::Result res = httplib::Client("http://" + third.at(again.host)).Get("/alive?challenge=" + challenge);
    ASSERT_TRUE(res && res->status == 200);
    EXPECT_EQ(unmasked(json::parse(res->body), key, origin_of(third.at()), challenge), third.token);
    // Asked in that origin's name at its own host, the start refuses.
    EXPECT_EQ(httplib::Client(third.host, third.port).Get("/alive?challenge=" + challenge, {{"Host", third.at(again.host)}})->status, 403);
    stop(third);
  }

  // The hosts kept are this start's and the earlier ones, newest first: a page left open at one
  // goes to the next start's own host once that start proves itself there, so no request keeps a
  // host (a stranger's asking keeps none alive and pushes none off), and each falls off after as
  // many starts as are kept.
  std::vector<std::string> hosts = kept()["hosts"];
  for (std::size_t i = 0; i < headless::kKeptHosts; ++i) {
    Started next = start();
    hosts.insert(hosts.begin(), next.host);
    if (hosts.size() > headless::kKeptHosts) hosts.pop_back();
    EXPECT_EQ(kept(), kept_as(next.port, key, hosts));
    for (const std::string& host : hosts) EXPECT_EQ(token_at(next.at(host), key), next.token) << host;
    httplib::Client stranger("http://" + next.at(hosts.back()));
    EXPECT_EQ(stranger.Get("/" + std::string(64, 'a') + "/")->status, 404);
    EXPECT_EQ(stranger.Post("/" + next.token + "/kept", R"({"entries":{}})", "application/json")->status, 404);
    EXPECT_EQ(kept(), kept_as(next.port, key, hosts));
    if (i + 1 == headless::kKeptHosts) {
      EXPECT_EQ(std::find(hosts.begin(), hosts.end(), first.host), hosts.end());  // fallen off
      EXPECT_EQ(token_at(next.at(first.host), key), std::nullopt);
    }
    stop(next);
  }

  // A kept port that another program holds on every address: a free one with a new token and a new
  // page key, and the line says the page open before cannot reconnect; the new address is kept. The
  // holder passes the page's challenges on to wherever the core serves now: the page left open,
  // which asks its own host and port, learns no token from the answers, neither under its own key
  // (the start's key is another) nor under the new one (the proof names the origin it was asked at).
  Relay relay("0.0.0.0", first.port);
  ASSERT_TRUE(relay.bound());
  Started moved = start();
  relay.pass_to(moved.at());
  EXPECT_NE(moved.port, first.port);
  EXPECT_NE(moved.token, first.token);
  EXPECT_EQ(moved.token.size(), 64u);
  EXPECT_TRUE(moved.moved);
  const std::string moved_key = page_key(moved.at(), moved.token);
  ASSERT_EQ(moved_key.size(), 64u);
  EXPECT_NE(moved_key, key);
  EXPECT_EQ(kept(), kept_as(moved.port, moved_key, {moved.host}));
  EXPECT_EQ(token_at(moved.at(), key), std::nullopt);
  EXPECT_EQ(token_at(moved.at(), moved_key), moved.token);
  for (const std::string& host : hosts) {
    EXPECT_EQ(token_at(host + ":" + std::to_string(first.port), key), std::nullopt);
    EXPECT_EQ(token_at(host + ":" + std::to_string(first.port), moved_key), std::nullopt);
  }
  {
    // The relay does pass the new start's answers on: refused only by the page's check.
    httplib::Client through("http://" + hosts.front() + ":" + std::to_string(first.port));
    const std::string challenge = new_challenge();
    const httplib::Result res = through.Get("/alive?challenge=" + challenge);
    ASSERT_TRUE(res && res->status == 200);
    EXPECT_EQ(unmasked(json::parse(res->body), moved_key, origin_of(moved.at()), challenge), moved.token);
  }
  httplib::Client at_moved(moved.host, moved.port);
  EXPECT_EQ(at_moved.Post("/" + first.token + "/invoke", R"({"cmd":"list_projects"})", "application/json")->status, 404);
  EXPECT_EQ(at_moved.Post("/" + moved.token + "/invoke", R"({"cmd":"list_projects"})", "application/json")->status, 200);
  stop(moved);

  // A port asked for wins over the kept one; every start, on the kept port or another, has a new
  // token, and only one on the kept port keeps the page key (and the hosts before it).
  Started same = start(moved.port);
  EXPECT_EQ(same.port, moved.port);
  EXPECT_NE(same.token, moved.token);
  EXPECT_FALSE(same.moved);
  EXPECT_EQ(page_key(same.at(), same.token), moved_key);
  EXPECT_EQ(kept(), kept_as(same.port, moved_key, {same.host, moved.host}));
  stop(same);
  const int asked = free_port();
  Started chosen = start(asked);
  EXPECT_EQ(chosen.port, asked);
  EXPECT_NE(chosen.token, moved.token);
  EXPECT_TRUE(chosen.moved);
  const std::string chosen_key = page_key(chosen.at(), chosen.token);
  EXPECT_EQ(chosen_key.size(), 64u);
  EXPECT_NE(chosen_key, moved_key);
  EXPECT_EQ(kept(), kept_as(chosen.port, chosen_key, {chosen.host}));
  stop(chosen);

  // A file an older start kept with its key and no hosts keeps the key, at a new host.
  write_file(file(), R"({"port":)" + std::to_string(chosen.port) + R"(,"key":")" + chosen_key + R"("})");
  Started keyed = start();
  EXPECT_EQ(keyed.port, chosen.port);
  EXPECT_FALSE(keyed.moved);
  EXPECT_EQ(kept(), kept_as(keyed.port, chosen_key, {keyed.host}));
  stop(keyed);
  // A file an older start kept ({"port", "token"}) gives its port, never its token as a key.
  write_file(file(), R"({"port":)" + std::to_string(chosen.port) + R"(,"token":")" + chosen.token + R"("})");
  Started older = start();
  EXPECT_EQ(older.port, chosen.port);
  EXPECT_TRUE(older.moved);  // a page open from that start holds no key
  const std::string new_key = page_key(older.at(), older.token);
  EXPECT_EQ(new_key.size(), 64u);
  EXPECT_NE(new_key, chosen.token);
  stop(older);
}

// What pages kept in the browser's storage, sent to the core as a copy, is handed to the pages of
// the next start (an origin of its own, whose storage starts empty), in a file of the user's own.
TEST_F(HeadlessKeptAddress, KeepsThePagesCopyForTheNextStartAndTakesOnlyACopy) {
  Started first = start();
  httplib::Client c("http://" + first.at());
  const std::string base = "/" + first.token + "/";
  const auto copy_at = [](httplib::Client& client, const std::string& guarded) {
    const httplib::Result res = client.Get(guarded + "kept");
    return res && res->status == 200 ? json::parse(res->body) : json::Value();
  };
  EXPECT_EQ(copy_at(c, base), json::parse(R"({"entries":{}})"));
  const std::string sent = R"({"entries":{"halvesta-locale":"en","halvesta.edits.pending.v1.p":"{\"box\":\"x\"}","halvesta.gone":"1"}})";
  EXPECT_EQ(c.Post(base + "kept", sent, "application/json")->status, 200);
  EXPECT_EQ(c.Post(base + "kept", R"({"entries":{"halvesta.gone":null,"halvesta-locale":"zh"}})", "application/json")->status, 200);
  const json::Value expected = json::parse(R"({"entries":{"halvesta-locale":"zh","halvesta.edits.pending.v1.p":"{\"box\":\"x\"}"}})");
  EXPECT_EQ(copy_at(c, base), expected);
  // Nothing but a copy of the page's own entries is taken, and nothing of a refused body.
  const std::string big(headless::kMaxCopyBytes + 1, 'x');
  const std::string refused[] = {
      "[]", R"({"entries":[]})", R"({"entries":{}, "more":1})", R"({"entries":{"other-site":"x"}})",
      R"({"entries":{"halvesta-locale":1}})", R"({"entries":{"halvesta.a":"1","halvesta-locale":null,"halvesta.b":2}})",
      R"({"entries":{")" + std::string("halvesta") + std::string(300, 'n') + R"(":"x"}})",
      R"({"entries":{"halvesta.big":")" + big + R"("}})",
  };
  for (const std::string& body : refused) {
    const httplib::Result res = c.Post(base + "kept", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.substr(0, 80);
  }
  EXPECT_EQ(copy_at(c, base), expected);
  // Only behind the token.
  for (const std::string& path : {std::string("/kept"), "/" + std::string(64, 'a') + "/kept"}) {
    EXPECT_EQ(c.Get(path)->status, 404) << path;
    EXPECT_EQ(c.Post(path, sent, "application/json")->status, 404) << path;
  }
  stop(first);
  const std::filesystem::path file = folder() / "page-storage";
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(json::parse(read_file(file)), expected);

  Started next = start();
  httplib::Client at_next("http://" + next.at());
  EXPECT_EQ(copy_at(at_next, "/" + next.token + "/"), expected);
  EXPECT_EQ(at_next.Get(base + "kept")->status, 404);  // the old token opens nothing
  stop(next);

  // A copy file others could read, or that holds no copy, is not used.
  for (const auto& [what, plant] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"open to others", [&] { std::filesystem::permissions(file, std::filesystem::perms(0644)); }},
           {"no copy", [&] { write_file(file, R"({"entries":{"other-site":"x"}})"); }}}) {
    SCOPED_TRACE(what);
    plant();
    Started s = start();
    httplib::Client at_s("http://" + s.at());
    EXPECT_EQ(copy_at(at_s, "/" + s.token + "/"), json::parse(R"({"entries":{}})"));
    stop(s);
    EXPECT_NE(s.process->error_output().find("kept copy"), std::string::npos) << s.process->error_output();
    write_file(file, json::write(expected));
    std::filesystem::permissions(file, std::filesystem::perms(0600));
  }
}

// The core's copy refuses what it could not keep or read back, and leaves every entry a body does
// not name as it was: a body of control characters the file could not hold, and half-written
// files a killed start left, are no loss at the next start.
TEST_F(HeadlessKeptAddress, TheCopyRefusesWhatItCannotKeepAndLeavesWhatABodyDoesNotName) {
  // what killed writes left behind goes at the next start
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  for (const char* left : {"serve-address.1f2e.tmp", "page-storage.9a8b.tmp"}) write_file(folder() / left, "half");
  write_file(folder() / "page-storage.kept", "not a leftover");
  Started first = start();
  for (const char* left : {"serve-address.1f2e.tmp", "page-storage.9a8b.tmp"})
    EXPECT_FALSE(std::filesystem::exists(folder() / left)) << left;
  EXPECT_TRUE(std::filesystem::exists(folder() / "page-storage.kept"));
  httplib::Client c("http://" + first.at());
  const std::string base = "/" + first.token + "/";
  const auto send = [&](const std::string& body) { return c.Post(base + "kept", body, "application/json")->status; };
  // two pages, each sending what it changed: neither removes what only the other kept
  EXPECT_EQ(send(R"({"entries":{"halvesta.a":"from the first page","halvesta.shared":"1"}})"), 200);
  EXPECT_EQ(send(R"({"entries":{"halvesta.b":"from the second page","halvesta.shared":null}})"), 200);
  const json::Value expected = json::parse(R"({"entries":{"halvesta.a":"from the first page","halvesta.b":"from the second page"}})");
  EXPECT_EQ(json::parse(c.Get(base + "kept")->body), expected);
  // 4 MiB of control characters is within the entries' limit, but written as JSON text it would be
  // 24 MiB, more than the next start reads: refused at once, nothing of it taken.
  const std::string control = R"({"entries":{"halvesta.c":")" + [] {
    std::string out;
    for (int i = 0; i < (4 << 20); ++i) out += "\\u0001";
    return out;
  }() + R"("}})";
  const httplib::Result big = c.Post(base + "kept", control, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_NE(big->body.find("too large"), std::string::npos) << big->body;
  EXPECT_EQ(json::parse(c.Get(base + "kept")->body), expected);
  // a body past what the server reads at all is answered too, not cut off under the client's send
  const httplib::Result huge = c.Post(base + "kept", std::string((64u << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(huge) << httplib::to_string(huge.error());
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(json::parse(c.Get(base + "kept")->body), expected);
  stop(first);
  Started next = start();
  EXPECT_EQ(json::parse(httplib::Client("http://" + next.at()).Get("/" + next.token + "/kept")->body), expected);
  stop(next);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 3);  // the address, the copy, the planted file
}

// A copy the disk cannot hold is refused, the copy as it was before it is kept and answered, and
// the same entries sent again once there is room are taken.
TEST_F(HeadlessKeptAddress, ACopyTheDiskCannotHoldIsRefusedAndTakenWhenSentAgain) {
  if (!small_disks_allowed()) GTEST_SKIP() << "no mount namespace for a small file system here";
  TempDir kept_in("halvesta-small-kept");
  const std::filesystem::path file = kept_in / "serve-address";
  HarnessProcess serve(home.path(), {"--serve", "0", "--keep-address", file.string()},
                       {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=96k,mode=0700 tmpfs \"$0\" && exec \"$@\"", kept_in.path().string()});
  const std::optional<std::string> line = serve.line();
  ASSERT_TRUE(line) << serve.error_output();
  const std::string url = json::parse(*line)["serving"].get<std::string>();
  const ServedAt at = served_at(url);
  httplib::Client c(at.host, at.port);
  const std::string base = "/" + url.substr(url.find('/', 7) + 1, 64) + "/";
  EXPECT_EQ(c.Post(base + "kept", R"({"entries":{"halvesta.small":"1"}})", "application/json")->status, 200);
  const std::string large = R"({"entries":{"halvesta.large":")" + std::string(200 << 10, 'x') + R"("}})";
  const httplib::Result full = c.Post(base + "kept", large, "application/json");
  ASSERT_TRUE(full);
  EXPECT_NE(full->status, 200);
  EXPECT_NE(full->body.find("cannot be kept"), std::string::npos) << full->body;
  EXPECT_EQ(json::parse(c.Get(base + "kept")->body), json::parse(R"({"entries":{"halvesta.small":"1"}})"));
  // room again (the page's own entry made smaller): taken
  EXPECT_EQ(c.Post(base + "kept", R"({"entries":{"halvesta.large":"x"}})", "application/json")->status, 200);
  EXPECT_EQ(json::parse(c.Get(base + "kept")->body), json::parse(R"({"entries":{"halvesta.large":"x","halvesta.small":"1"}})"));
  serve.close_input();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.error_output();
}

// Without a file named, the address, its page key and the copy are kept in the data folder: two
// data folders (under one state folder) have a key, a port record and typed work of their own.
TEST_F(HeadlessKeptAddress, EachDataFolderKeepsAKeyAndACopyOfItsOwn) {
  TempDir other_home("halvesta-headless-other");
  // Where starts before kept the address (an older page key): removed at the next start.
  const ScopedEnv state{{"XDG_STATE_HOME", (home.path() / "state").string()}};
  const std::filesystem::path older = home.path() / "state" / "halvesta" / "serve-address";
  std::filesystem::create_directories(older.parent_path());
  write_file(older, R"({"port":4100,"key":")" + std::string(64, 'e') + R"("})");
  write_file(older.string() + ".4f2a.tmp", "half");
  struct Served {
    std::unique_ptr<HarnessProcess> process;
    std::string at, token;
  };
  const auto serve = [](const std::filesystem::path& data_home) {
    Served s{std::make_unique<HarnessProcess>(data_home, std::vector<std::string>{"--serve", "0", "--keep-address"}), {}, {}};
    const std::optional<std::string> line = s.process->line();
    if (!line) return s;
    const std::string url = json::parse(*line)["serving"].get<std::string>();
    const ServedAt served = served_at(url);
    s.at = served.host + ":" + std::to_string(served.port);
    s.token = url.substr(url.find('/', 7) + 1, 64);
    return s;
  };
  Served one = serve(home.path());
  ASSERT_FALSE(one.token.empty()) << one.process->error_output();
  const std::string one_key = page_key(one.at, one.token);
  httplib::Client c("http://" + one.at);
  EXPECT_EQ(c.Post("/" + one.token + "/kept", R"({"entries":{"halvesta.note":"the first folder's"}})", "application/json")->status, 200);
  one.process->close_input();
  EXPECT_EQ(one.process->wait_exit(), 0);
  EXPECT_EQ(mode(data_root() / "serve-address"), 0600u);
  EXPECT_EQ(mode(data_root() / "page-storage"), 0600u);
  EXPECT_EQ(json::parse(read_file(data_root() / "serve-address"))["key"], one_key);
  EXPECT_FALSE(std::filesystem::exists(older.parent_path()));

  Served two = serve(other_home.path());
  ASSERT_FALSE(two.token.empty()) << two.process->error_output();
  EXPECT_NE(page_key(two.at, two.token), one_key);
  EXPECT_EQ(json::parse(httplib::Client("http://" + two.at).Get("/" + two.token + "/kept")->body), json::parse(R"({"entries":{}})"));
  two.process->close_input();
  EXPECT_EQ(two.process->wait_exit(), 0);

  Served again = serve(home.path());
  ASSERT_FALSE(again.token.empty()) << again.process->error_output();
  EXPECT_EQ(page_key(again.at, again.token), one_key);
  EXPECT_EQ(json::parse(httplib::Client("http://" + again.at).Get("/" + again.token + "/kept")->body)["entries"]["halvesta.note"],
            "the first folder's");
  again.process->close_input();
  EXPECT_EQ(again.process->wait_exit(), 0);
}

// The state folders the kept address needs, made by the start, are the user's alone whatever the
// umask, as the file is.
TEST_F(HeadlessKeptAddress, TheFoldersMadeForTheAddressAreTheOwnersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(home.path() / "state");
    const ScopedUmask scoped(mask);
    Started s = start();
    ASSERT_NE(s.port, 0);
    stop(s);
    EXPECT_EQ(mode(home.path() / "state"), 0700u);
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(file()), 0600u);
  }
}

// One serve mode per data folder: of two starts at once one serves, and the other prints its address
// and leaves without touching the kept address; links go to the one serving; once it stopped,
// nothing serves and the next start serves itself.
TEST_F(HeadlessKeptAddress, OneDataFolderIsServedOnceAndLaterStartsPointToIt) {
  const std::vector<std::string> args = {"--serve", "0", "--keep-address", file().string()};
  auto a = std::make_unique<HarnessProcess>(home.path(), args);
  auto b = std::make_unique<HarnessProcess>(home.path(), args);
  const std::optional<std::string> line_a = a->line(), line_b = b->line();
  ASSERT_TRUE(line_a && line_b) << a->error_output() << b->error_output();
  json::Value first = json::parse(*line_a), second = json::parse(*line_b);
  if (first.contains("running")) {
    std::swap(first, second);
    std::swap(a, b);
  }
  ASSERT_TRUE(first.contains("serving")) << first.dump() << second.dump();
  EXPECT_EQ(second, json::Value({{"running", first["serving"]}}));
  EXPECT_EQ(b->wait_exit(), 0) << b->error_output();
  const std::string url = first["serving"].get<std::string>();
  const std::string kept_text = read_file(file());
  const ServedAt served = served_at(url);
  EXPECT_EQ(kept()["port"], served.port);
  EXPECT_EQ(kept()["hosts"], json::Value::array({served.host}));
  EXPECT_EQ(kept_text.find(url.substr(url.size() - 65, 64)), std::string::npos);

  // A later start, once the first serves: the same answer, the kept address as it was.
  HarnessProcess later(home.path(), args);
  EXPECT_EQ(later.line(), json::Value({{"running", url}}).dump());
  EXPECT_EQ(later.wait_exit(), 0);
  EXPECT_EQ(read_file(file()), kept_text);
  const int port = served.port;
  httplib::Client c(served.host, port);
  const httplib::Result listed = c.Post(url.substr(url.find('/', 7)) + "invoke", R"({"cmd":"list_projects"})", "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(listed->body)["resolve"][0]["id"], "demo-first-walk");

  HarnessProcess link(home.path(), {"--hand-link", "halvesta://auth/callback?code=x"});
  EXPECT_EQ(link.wait_exit(), 0) << link.error_output();
  a->close_input();
  EXPECT_EQ(a->wait_exit(), 0) << a->error_output();
  HarnessProcess unserved(home.path(), {"--hand-link", "halvesta://auth/callback?code=x"});
  EXPECT_EQ(unserved.wait_exit(), 3);
  EXPECT_NE(unserved.error_output().find("nothing serves the data folder"), std::string::npos) << unserved.error_output();
  Started again = start();
  EXPECT_EQ(again.port, port);
  stop(again);
}

// The window holds its data folder's lock: a serving start says so and leaves without serving or
// keeping an address, and a link is left to the window, told apart from a data folder nobody holds.
TEST_F(HeadlessKeptAddress, LeavesADataFolderTheWindowHoldsToTheWindow) {
  platform::ServeLock window(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  ASSERT_TRUE(window.try_take());
  window.publish_window();
  HarnessProcess serve(home.path(), {"--serve", "0", "--keep-address", file().string()});
  EXPECT_EQ(serve.line(), R"({"window":true})");
  EXPECT_EQ(serve.rest(), std::vector<std::string>{});
  EXPECT_EQ(serve.wait_exit(), 0) << serve.error_output();
  EXPECT_FALSE(std::filesystem::exists(folder()));
  HarnessProcess link(home.path(), {"--hand-link", "halvesta://auth/callback?code=x"});
  EXPECT_EQ(link.wait_exit(), 4);
  EXPECT_NE(link.error_output().find("the window holds the data folder"), std::string::npos) << link.error_output();
  // The window's mark is as it wrote it, and its lock still its own.
  ASSERT_TRUE(window.published());
  EXPECT_TRUE(window.published()->window);
  platform::ServeLock other(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  EXPECT_FALSE(other.try_take());
}

TEST_F(HeadlessKeptAddress, RefusesAKeptFileOthersCouldReadOrSwapAndMakesANewAddress) {
  namespace fs = std::filesystem;
  const std::string planted = std::string(63, 'c') + "d";
  const std::string address = R"({"port":)" + std::to_string(free_port()) + R"(,"token":")" + planted + R"("})";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool folder_refused = false;
  };
  const fs::path elsewhere = home.path() / "elsewhere";
  const auto plant_hosts = [&](const std::string& hosts) {
    write_file(file(), R"({"port":)" + std::to_string(free_port()) + R"(,"key":")" + planted + R"(","hosts":)" + hosts + "}");
    fs::permissions(file(), fs::perms(0600));
  };
  const Case cases[] = {
      {"readable by others", [&] { write_file(file(), address), fs::permissions(file(), fs::perms(0644)); }},
      {"a link to a sound file",
       [&] {
         write_file(elsewhere, address);
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_symlink(elsewhere, file());
       }},
      {"no address", [&] { write_file(file(), R"({"port":80,"token":"ABC"})"), fs::permissions(file(), fs::perms(0600)); }},
      {"not an object", [&] { write_file(file(), planted), fs::permissions(file(), fs::perms(0600)); }},
      // Hosts a start never serves: a page's origin there could be anyone's.
      {"a host off the loopback network", [&] { plant_hosts(R"(["10.0.0.1"])"); }},
      {"the usual loopback address as a host", [&] { plant_hosts(R"(["127.0.0.1"])"); }},
      {"a host not written as a start writes one", [&] { plant_hosts(R"(["127.1"])"); }},
      {"more hosts than are kept",
       [&] {
         std::vector<std::string> many;
         for (std::size_t i = 0; i <= headless::kKeptHosts; ++i) many.push_back("127.0.0." + std::to_string(i + 2));
         plant_hosts(json::write(json::Ordered(many)));
       }},
      {"a pipe, never waited on", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0) << std::strerror(errno); }},
      {"another user's",
       [&] {
         write_file(file(), address);
         fs::permissions(file(), fs::perms(0600));
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0) << std::strerror(errno);
       }},
      {"in a folder others can enter",
       [&] {
         write_file(file(), address);
         fs::permissions(file(), fs::perms(0600));
         fs::permissions(folder(), fs::perms(0755));
       },
       true},
  };
  // Only an absolute path names the file, never one relative to wherever the harness was started.
  HarnessProcess relative(home.path(), {"--serve", "0", "--keep-address", "serve-address"});
  EXPECT_EQ(relative.wait_exit(), 2);
  EXPECT_NE(relative.error_output().find("usage:"), std::string::npos) << relative.error_output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove_all(home.path() / "state");
    fs::remove_all(elsewhere);
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0700));
    c.plant();
    Started s = start();
    const std::string served_key = page_key(s.at(), s.token);
    EXPECT_NE(s.token, planted);
    EXPECT_EQ(s.token.size(), 64u);
    EXPECT_TRUE(s.moved);  // a page open with the old address cannot reconnect
    stop(s);
    const std::string err = s.process->error_output();
    EXPECT_NE(err.find("is not used"), std::string::npos) << err;
    EXPECT_EQ(err.find(planted), std::string::npos) << err;
    if (c.folder_refused) {
      EXPECT_EQ(read_file(file()), address);  // nothing is written where others could swap it
      continue;
    }
    // The new address replaced what was there, in a file of the user's own.
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(kept()["key"], served_key);
    EXPECT_NE(kept()["key"], planted);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere), address);  // a link's target is left alone
    }
  }
}

TEST_F(HeadlessServe, StopsOnTerminate) {
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"list_projects","args":{"archived":true}})")["resolve"][0]["id"], "old");
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

}  // namespace

}  // namespace headless_test
