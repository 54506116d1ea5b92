// halvesta-headless as a black box: JSON lines through a pipe, a temporary XDG_DATA_HOME, and the
// loopback HTTP mode.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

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

TEST_F(Headless, AStartUpFailureEndsTheProcess) {
  std::filesystem::create_directories(data_root());
  std::ofstream(data_root() / "cache") << "a file where the cache folder belongs";
  HarnessProcess h(home.path());
  h.close_input();
  EXPECT_TRUE(h.rest().empty());
  EXPECT_EQ(h.wait_exit(), 1);
  EXPECT_NE(h.error_output().find("start-up failed"), std::string::npos) << h.error_output();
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

  setenv("CORVALEN_CACHE_LIMIT_BYTES", "0", 1);
  const std::string err = start();
  unsetenv("CORVALEN_CACHE_LIMIT_BYTES");
  EXPECT_EQ(sweep_lines(err), std::vector<std::string>{"缓存配额清理：回收 777 字节孤儿缓存"}) << err;
  EXPECT_FALSE(fs::exists(orphan));
  for (const auto& file : in_use) EXPECT_TRUE(fs::exists(file)) << file;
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
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    const std::size_t slash = url.find('/', 17);
    port = std::stoi(url.substr(17, slash - 17));
    base = url.substr(slash);  // "/<token>/"
    ASSERT_EQ(base.size(), 66u) << base;
  }
  json::Value post(const std::string& path, const std::string& body, int expect_status = 200) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Post(path.c_str(), body, "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    EXPECT_EQ(res->status, expect_status) << path << " " << res->body;
    return json::parse(res->body);
  }
  std::unique_ptr<HarnessProcess> process;
  int port = 0;
  std::string base;
};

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

  httplib::Client c("127.0.0.1", port);
  auto page = c.Get(base.c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("connect-src 'self'"), std::string::npos);
  const std::string cookie = page->get_header_value("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("halvesta_token=" + base.substr(1, 64) + ";")) << cookie;
  // The page's own absolute addresses work with the cookie it was given, and only with it.
  EXPECT_EQ(c.Get("/index.html")->status, 404);
  const httplib::Headers with_cookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(c.Get("/index.html", with_cookie)->status, 200);
  // The cookie opens nothing else: commands, dialogs, events and files need the token in the path.
  for (const char* path : {"/invoke", "/dialog"})
    EXPECT_EQ(c.Post(path, with_cookie, R"({"cmd":"list_projects"})", "text/plain")->status, 404) << path;
  for (const char* path : {"/events", "/file?path=/etc/hostname"}) EXPECT_EQ(c.Get(path, with_cookie)->status, 404) << path;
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

TEST_F(HeadlessServe, StopsOnTerminate) {
  EXPECT_EQ(post(base + "invoke", R"({"cmd":"list_projects","args":{"archived":true}})")["resolve"][0]["id"], "old");
  process->signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(), 0) << process->error_output();
}

}  // namespace
